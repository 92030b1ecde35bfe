// NTSTATUS values answered by the volume's callbacks. The core speaks these
// everywhere; platform edges translate them once (see the FUSE bridge).
#pragma once

#include <cstdint>

namespace orbelune {

using NTSTATUS = int32_t;

// Turns the unsigned hexadecimal spelling of a status into the signed 32-bit value that the
// callbacks return. The cast is explicit because values from 0x80000000 up do not fit a positive
// int32_t: 0xC0000022 becomes -1073741790. Success is 0 and the failures listed here all have the
// top bit set, so they are negative and a sign test tells them from success. Being constexpr, the
// values can also serve as case labels.
inline constexpr NTSTATUS Status(uint32_t v) {
  return static_cast<NTSTATUS>(v);
}

inline constexpr NTSTATUS STATUS_SUCCESS = Status(0x00000000);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = Status(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = Status(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = Status(0xC000000F);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = Status(0xC0000010);
inline constexpr NTSTATUS STATUS_END_OF_FILE = Status(0xC0000011);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = Status(0xC0000022);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = Status(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = Status(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = Status(0xC0000035);
// A directory on the way to the item is missing; STATUS_OBJECT_NAME_NOT_FOUND is for a missing
// last component.
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = Status(0xC000003A);
inline constexpr NTSTATUS STATUS_DISK_FULL = Status(0xC000007F);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = Status(0xC000009A);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = Status(0xC00000E5);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = Status(0xC00000BA);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = Status(0xC0000101);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = Status(0xC0000103);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = Status(0xC0000121);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = Status(0xC0000185);

}  // namespace orbelune
