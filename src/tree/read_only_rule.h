// The read-only attribute and the write bits of a mode follow each other,
// whichever side changes them: Windows programs see a file without write
// bits as read-only, and POSIX programs see a read-only file without write
// bits. Plain functions on the two numbers, so that the bridge, which knows
// no item, applies the same rule to the attributes it is given.
#pragma once

#include <cstdint>

#include "core/driver_abi.h"
#include "core/posix_abi.h"

namespace orbelune {

// A mode as the attributes allow it: no write bits while read-only.
inline constexpr uint32_t ModeUnderAttributes(uint32_t mode, uint32_t attributes) {
  return (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~kPosixWriteBits : mode;
}

// The mode an item that has one takes when given new attributes: read-only
// takes every write bit away, and clearing it gives the owner's back to a
// mode left with none.
inline constexpr uint32_t ModeAfterAttributes(uint32_t mode, uint32_t attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) return mode & ~kPosixWriteBits;
  return (mode & kPosixWriteBits) == 0 ? mode | 0200 : mode;
}

// The attributes an item takes when given a new mode: read-only exactly when
// the mode has no write bits (FILE_ATTRIBUTE_NORMAL, which stands alone,
// goes then), and a file left with no attribute at all shows
// FILE_ATTRIBUTE_NORMAL.
inline constexpr uint32_t AttributesAfterMode(uint32_t attributes, uint32_t mode, bool directory) {
  attributes &= ~FILE_ATTRIBUTE_READONLY;
  if ((mode & kPosixWriteBits) == 0)
    return (attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
  return attributes == 0 && !directory ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace orbelune
