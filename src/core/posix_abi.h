// What a volume keeps for POSIX systems beyond the driver library's callback
// table: each item's mode (type and permission bits), owner, device number,
// change time and serial number, and the items Windows has no word for
// (symbolic links, FIFOs, sockets, device nodes). The Windows library never
// sees this table. A driver library that can serve it (the FUSE bridge)
// exports kPosixCreateFileSystemName, which mounts like DokanCreateFileSystem
// and takes this table as well; a volume mounted without it shows the
// synthesized modes and owner of a Windows volume.
//
// Plain C layout and fixed widths, like the driver library's own records.
// Mode and type values are the traditional POSIX numbers, the same on every
// Linux architecture.
#pragma once

#include <cstdint>

#include "core/driver_abi.h"

namespace orbelune {

// Type bits of a mode.
inline constexpr uint32_t kPosixTypeMask = 0170000;
inline constexpr uint32_t kPosixFifo = 0010000;
inline constexpr uint32_t kPosixCharDevice = 0020000;
inline constexpr uint32_t kPosixDirectory = 0040000;
inline constexpr uint32_t kPosixBlockDevice = 0060000;
inline constexpr uint32_t kPosixRegular = 0100000;
inline constexpr uint32_t kPosixSymlink = 0120000;
inline constexpr uint32_t kPosixSocket = 0140000;
// Permission bits with set-user-ID, set-group-ID and sticky.
inline constexpr uint32_t kPosixPermissionMask = 07777;
inline constexpr uint32_t kPosixSetGroupId = 02000;
inline constexpr uint32_t kPosixWriteBits = 0222;

// The longest target a symbolic link may have, its end included (the
// kernel's PATH_MAX): a link is made, and loaded from an image, only below it.
inline constexpr uint32_t kMaxLinkTarget = 4096;

// An owner or group the item was never given (it was made through the
// Windows side): the bridge shows the user who mounted the drive.
inline constexpr uint32_t kPosixNoOwner = 0xFFFFFFFFu;

// ORBELUNE_POSIX_ATTRIBUTES::Flags: the mode is the default of the item's
// kind, nobody has set one.
inline constexpr uint32_t kPosixModeIsDefault = 1;

// ORBELUNE_POSIX_OPERATIONS::MountFlagsChanged: what the mount says now.
inline constexpr uint32_t kPosixMountReadOnly = 1;
inline constexpr uint32_t kPosixMountNoAccessTimes = 2;      // noatime
inline constexpr uint32_t kPosixMountStrictAccessTimes = 4;  // neither relatime nor noatime

// ORBELUNE_POSIX_OPERATIONS::SetPosixAttributes: which fields to change.
inline constexpr uint32_t kPosixSetMode = 1;
inline constexpr uint32_t kPosixSetUid = 2;
inline constexpr uint32_t kPosixSetGid = 4;
// The owner given to an item just made: a directory with the set-group-ID
// bit then gives its own group instead, and a new directory the bit too.
inline constexpr uint32_t kPosixSetNewOwner = 8;

struct ORBELUNE_POSIX_ATTRIBUTES {
  uint32_t Mode;  // type and permission bits
  uint32_t Uid;   // kPosixNoOwner: none
  uint32_t Gid;
  uint32_t Flags;
  uint64_t Device;      // character and block devices: the device number
  uint64_t ChangeTime;  // FILETIME of the last change to data or metadata
  uint64_t Serial;      // the item's number, unique among live items
};

using PFillFindDataPosix = int(ORBELUNE_API*)(WIN32_FIND_DATAW*, ORBELUNE_POSIX_ATTRIBUTES*,
                                              DOKAN_FILE_INFO*);

// Where ReadFileTo puts a read's bytes. Refer hands over a piece by its
// address; the address stays good until ReadFileTo returns, so the sink may
// keep it rather than copy. Room lends Length bytes the sink owns for the
// volume to fill, for bytes that have no address of their own. Send is
// called once, after the last piece and before ReadFileTo returns with
// STATUS_SUCCESS, while the pieces still hold; it hands them on (the bridge
// writes its reply there). Refer and Send return 0, or non-zero when the
// sink cannot go on; Room returns null then.
struct ORBELUNE_BYTE_SINK {
  void* Context;
  int(ORBELUNE_API* Refer)(void* Context, const void* Bytes, uint64_t Length);
  void*(ORBELUNE_API* Room)(void* Context, uint64_t Length);
  int(ORBELUNE_API* Send)(void* Context);
};

// Where WriteFileFrom takes a write's bytes: Take copies the next Length
// of them to Destination, which may be the stored bytes themselves, so they
// are copied once. 0, or non-zero when they cannot be had.
struct ORBELUNE_BYTE_SOURCE {
  void* Context;
  int(ORBELUNE_API* Take)(void* Context, void* Destination, uint64_t Length);
};

struct ORBELUNE_POSIX_OPERATIONS {
  // sizeof(ORBELUNE_POSIX_OPERATIONS) of the volume's build: entries past it
  // are missing.
  uint32_t Size;
  NTSTATUS(ORBELUNE_API* GetPosixAttributes)
  (const WCHAR* FileName, ORBELUNE_POSIX_ATTRIBUTES* Attributes, DOKAN_FILE_INFO* DokanFileInfo);
  // Changes the fields Which names; a mode keeps the item's type.
  NTSTATUS(ORBELUNE_API* SetPosixAttributes)
  (const WCHAR* FileName, uint32_t Which, const ORBELUNE_POSIX_ATTRIBUTES* Attributes,
   DOKAN_FILE_INFO* DokanFileInfo);
  // Creates a symbolic link (Target is what it points to), FIFO, socket or
  // device node at FileName with Attributes' mode, owner and device (as
  // kPosixSetNewOwner gives it). Opens no handle: Context stays 0.
  NTSTATUS(ORBELUNE_API* CreateSpecialItem)
  (const WCHAR* FileName, const ORBELUNE_POSIX_ATTRIBUTES* Attributes, const char* Target,
   uint32_t TargetLength, DOKAN_FILE_INFO* DokanFileInfo);
  // A symbolic link's target, cut to BufferLength bytes; *TargetLength is
  // its whole length.
  NTSTATUS(ORBELUNE_API* ReadSymbolicLink)
  (const WCHAR* FileName, char* Buffer, uint32_t BufferLength, uint32_t* TargetLength,
   DOKAN_FILE_INFO* DokanFileInfo);
  // FindFiles with each entry's POSIX attributes.
  NTSTATUS(ORBELUNE_API* FindFilesPosix)
  (const WCHAR* FileName, PFillFindDataPosix FillFindData, DOKAN_FILE_INFO* DokanFileInfo);
  // The check of an unlink: DeleteFile's, but the read-only attribute (a
  // file without write bits) does not refuse it; the directory decides.
  NTSTATUS(ORBELUNE_API* DeleteFilePosix)(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
  // ReadFile and WriteFile, with the bytes handed to a sink or taken from a
  // source instead of a buffer, so that they cross host memory once.
  NTSTATUS(ORBELUNE_API* ReadFileTo)
  (const WCHAR* FileName, const ORBELUNE_BYTE_SINK* Sink, uint32_t Length, uint32_t* ReadLength,
   int64_t Offset, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* WriteFileFrom)
  (const WCHAR* FileName, const ORBELUNE_BYTE_SOURCE* Source, uint32_t Length,
   uint32_t* WrittenLength, int64_t Offset, DOKAN_FILE_INFO* DokanFileInfo);
  // The mount's kPosixMount* flags: told once it is made, and again whenever
  // they change (a remount).
  NTSTATUS(ORBELUNE_API* MountFlagsChanged)(uint32_t Flags, DOKAN_FILE_INFO* DokanFileInfo);
};

// The optional export of a driver library that serves the table.
inline constexpr const char* kPosixCreateFileSystemName = "OrbeluneCreateFileSystem";
using POrbeluneCreateFileSystem = int(ORBELUNE_API*)(DOKAN_OPTIONS*, DOKAN_OPERATIONS*,
                                                     const ORBELUNE_POSIX_OPERATIONS*,
                                                     DOKAN_HANDLE*);

static_assert(sizeof(ORBELUNE_POSIX_ATTRIBUTES) == 40);

}  // namespace orbelune
