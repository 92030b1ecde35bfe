// Where the platforms keep files' host blocks. A block below kHostMapBytes
// lives on the C heap, where it costs no system call and reuses pages that
// are already there: the cycle of a small or medium file (create, write,
// close, delete) stays as cheap as malloc and free. A larger block gets a
// mapping of its own, which goes back to the system whole when the block is
// freed; the heap would keep such blocks after the file left host memory,
// and a few dozen large files written side by side would leave hundreds of
// megabytes behind. What the heap may keep is bounded by the blocks below
// the line that are alive at once. A mapping reserves the next power of two
// of its size, so that a file growing by small writes moves (or is extended)
// only when it doubles; pages past the block's size are never written (a
// huge page may hold up to 2 MiB past it), and a shrink gives them back.
//
// Header only, without system headers: each platform supplies the mapping.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orbelune {

inline constexpr size_t kHostMapBytes = size_t{1} << 20;

inline constexpr bool IsMappedHostBlock(size_t bytes) {
  return bytes >= kHostMapBytes;
}

// The address space a mapped block of this size keeps: a power of two, at
// least kHostMapBytes (a whole number of pages on every system).
inline constexpr size_t HostReservation(size_t bytes) {
  size_t reserved = kHostMapBytes;
  while (reserved < bytes && reserved <= (~size_t{0} >> 1)) reserved <<= 1;
  return reserved < bytes ? bytes : reserved;
}

inline constexpr size_t WholePages(size_t bytes, size_t pageBytes) {
  return (bytes + pageBytes - 1) / pageBytes * pageBytes;
}

// The pages that hold any byte of [block, block + bytes).
struct PageRun {
  uintptr_t first;  // address of the first
  size_t count;
};
inline PageRun PagesHolding(const void* block, size_t bytes, size_t pageBytes) {
  const auto start = reinterpret_cast<uintptr_t>(block) / pageBytes * pageBytes;
  const auto end = WholePages(reinterpret_cast<uintptr_t>(block) + bytes, pageBytes);
  return {start, (end - start) / pageBytes};
}

// Mapping supplies, for blocks of kHostMapBytes or more:
//   void* Map(size_t bytes): a new block, null when refused;
//   void* Remap(void* block, size_t oldBytes, size_t newBytes): the block
//     resized with its bytes kept (it may move), null with the block untouched
//     when refused;
//   void Unmap(void* block, size_t bytes).
template <class Mapping>
void FreeHostBlock(Mapping& mapping, void* block, size_t bytes) {
  if (block == nullptr) return;
  if (IsMappedHostBlock(bytes)) {
    mapping.Unmap(block, bytes);
  } else {
    std::free(block);
  }
}

template <class Mapping>
void* ResizeHostBlock(Mapping& mapping, void* block, size_t oldBytes, size_t newBytes) {
  if (block == nullptr) oldBytes = 0;
  const bool wasMapped = block != nullptr && IsMappedHostBlock(oldBytes);
  const bool mapped = IsMappedHostBlock(newBytes);
  if (!wasMapped && !mapped) return std::realloc(block, newBytes);
  if (wasMapped && mapped) return mapping.Remap(block, oldBytes, newBytes);
  // Across the line: a copy into the other kind, then the old one goes.
  void* moved = mapped ? mapping.Map(newBytes) : std::malloc(newBytes);
  if (moved == nullptr) return nullptr;
  if (block != nullptr) {
    std::memcpy(moved, block, std::min(oldBytes, newBytes));
    FreeHostBlock(mapping, block, oldBytes);
  }
  return moved;
}

}  // namespace orbelune
