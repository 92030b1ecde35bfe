// CRC32C (the Castagnoli polynomial, reflected, as iSCSI and ext4 use it):
// the checksum of every part of a drive image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orbelune {

// Continues a checksum over more bytes: start from 0, and pass the previous
// result to extend it, so Crc32c(b, Crc32c(a, 0)) is the checksum of a then b.
uint32_t Crc32c(const void* bytes, size_t count, uint32_t previous = 0);

// The portable table-driven computation alone, for tests that compare it with
// the processor's instruction where there is one.
uint32_t Crc32cPortable(const void* bytes, size_t count, uint32_t previous = 0);

}  // namespace orbelune
