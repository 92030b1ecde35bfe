// The layout of a drive image file, version 2 (docs/image-format.md tells it
// in full). All numbers are little-endian.
//
//   header    64 bytes: mark, version, block size, counts, its checksum
//   records   one per item, the root first, every parent before its
//             children, each with its own length and checksum
//   content   for each file in record order, its bytes in blocks of the
//             header's block size, each block followed by its checksum
//   end mark  16 bytes
//   segments  zero or more, each what a later save changed: a header, every
//             record (a file's with where its blocks lie), the blocks that
//             changed, a commit mark; an unfinished last one is ignored
//
// Checksums are CRC32C. A record's length covers fields that later versions
// add after the name, so a reader finds the next record whatever it knows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orbelune::image {

inline constexpr unsigned char kMark[8] = {0x89, 'O', 'R', 'B', 'I', 'M', 'G', '\n'};
inline constexpr unsigned char kEndMark[8] = {0x89, 'O', 'R', 'B', 'E', 'N', 'D', '\n'};

// The version this program writes; it reads every version from 1 up to it.
// Version 2 adds the POSIX field to every record.
inline constexpr uint32_t kVersion = 2;

// Header fields, by offset.
inline constexpr size_t kHeaderBytes = 64;
inline constexpr size_t kHeaderVersion = 8;        // u32
inline constexpr size_t kHeaderLength = 12;        // u32, kHeaderBytes
inline constexpr size_t kHeaderBlockBytes = 16;    // u32
inline constexpr size_t kHeaderFlags = 20;         // u32, none defined
inline constexpr size_t kHeaderItems = 24;         // u64, records (the root included)
inline constexpr size_t kHeaderRecordBytes = 32;   // u64, all records together
inline constexpr size_t kHeaderContentBytes = 40;  // u64, the files' sizes added up
inline constexpr size_t kHeaderSavedAt = 48;       // u64, FILETIME of the save
inline constexpr size_t kHeaderChecksum = 60;      // u32, of bytes [0, 60)

// Record fields, by offset from the record's start.
inline constexpr size_t kRecordLength = 0;       // u32, the whole record, checksum included
inline constexpr size_t kRecordKind = 4;         // u16
inline constexpr size_t kRecordNameUnits = 6;    // u16, UTF-16 units of the name
inline constexpr size_t kRecordParent = 8;       // u32, record number of the parent directory
inline constexpr size_t kRecordAttributes = 12;  // u32, Windows attribute bits
inline constexpr size_t kRecordCreated = 16;     // u64, FILETIME
inline constexpr size_t kRecordAccessed = 24;    // u64
inline constexpr size_t kRecordWritten = 32;     // u64
inline constexpr size_t kRecordSize = 40;        // u64, bytes of content; 0 for a directory
inline constexpr size_t kRecordName = 48;        // name, then fields, then the u32 checksum
inline constexpr size_t kRecordMinBytes = kRecordName + 4;
inline constexpr size_t kRecordMaxBytes = 65536;

// Added fields after the name: u16 tag, u16 flags, u32 data length, data.
// A reader skips a field it does not know when kFieldSkippable is set and
// refuses the image otherwise.
inline constexpr size_t kFieldHeaderBytes = 8;
inline constexpr uint16_t kFieldSkippable = 1;

// Version 2: what POSIX systems see of the item. It carries the item's type,
// so a reader must know it (no kFieldSkippable).
inline constexpr uint16_t kFieldPosix = 1;
inline constexpr size_t kPosixMode = 0;         // u32, type and permission bits; 0: none
inline constexpr size_t kPosixUid = 4;          // u32, 0xFFFFFFFF: none
inline constexpr size_t kPosixGid = 8;          // u32
inline constexpr size_t kPosixReserved = 12;    // u32, 0
inline constexpr size_t kPosixDevice = 16;      // u64, of a device node
inline constexpr size_t kPosixChangeTime = 24;  // u64, FILETIME; 0: none
inline constexpr size_t kPosixBytes = 32;

inline constexpr uint16_t kKindDirectory = 1;
inline constexpr uint16_t kKindFile = 2;

// The longest name a record may hold, as the volume accepts them.
inline constexpr size_t kMaxNameUnits = 255;

// Content blocks: the size this program writes, and the sizes it accepts.
inline constexpr uint32_t kBlockBytes = 1u << 20;
inline constexpr uint32_t kMinBlockBytes = 4096;
inline constexpr uint32_t kMaxBlockBytes = 64u << 20;

inline constexpr size_t kEndBytes = 16;  // mark, the header's checksum, the end's checksum

// Segments, after the end mark. The header has the base header's size and
// its counts at the same offsets.
inline constexpr unsigned char kSegmentMark[8] = {0x89, 'O', 'R', 'B', 'S', 'E', 'G', '\n'};
inline constexpr unsigned char kCommitMark[8] = {0x89, 'O', 'R', 'B', 'C', 'M', 'T', '\n'};
inline constexpr size_t kSegmentSequence = 8;       // u32, 1 for the first after the base
inline constexpr size_t kSegmentBaseChecksum = 12;  // u32, the base header's checksum
inline constexpr size_t kSegmentLength = 16;        // u64, header to commit mark, both included
inline constexpr size_t kSegmentFlags = 56;         // u32, none defined
// kHeaderItems, kHeaderRecordBytes, kHeaderContentBytes, kHeaderSavedAt and
// kHeaderChecksum as in the base header.
// Commit mark: the mark, the CRC32C of the segment from its header up to the
// commit mark, and the CRC32C of the commit mark's bytes before it.
inline constexpr size_t kCommitBytes = 16;

// In a segment's records: where a file's blocks lie, one entry per block
// (u64 offset of its bytes in the image file, u32 the record number its
// checksum names). Must be known: it carries the content.
inline constexpr uint16_t kFieldBlocks = 2;
inline constexpr size_t kPlaceBytes = 12;

inline void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint16_t Get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t Get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The checksum of one content block: the block's place (u32 record number,
// u64 block index) and then its bytes, so that a block moved elsewhere fails.
uint32_t BlockChecksum(uint32_t record, uint64_t block, const void* bytes, size_t count);

// How many bytes a file's content takes in the image, blocks and checksums.
inline uint64_t BlockCount(uint64_t size, uint32_t blockBytes) {
  return size / blockBytes + (size % blockBytes != 0 ? 1 : 0);
}
inline uint64_t ContentSpan(uint64_t size, uint32_t blockBytes) {
  return size + 4 * BlockCount(size, blockBytes);
}

}  // namespace orbelune::image
