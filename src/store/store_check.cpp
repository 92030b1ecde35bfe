/*
 * Walks the store's bookkeeping and returns text naming the first fault found, or an empty string.
 * The chunk check goes from chunks to their slots or buffers, counting users, then back from slots
 * and buffers to chunks, so both directions must agree. It reads the store's fields without a
 * lock, so no request may be changing them meanwhile; the free-list check works on a copy.
 */
#include "store/store_check.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orbelune {

std::string CheckChunkInvariants(const VramStore& s) {
  const int32_t chunks = s.ChunkCount;
  if (s.BufferCount != static_cast<int32_t>(s.ChunkBuffers.size()))
    return "BufferCount differs from the number of buffers";
  if (s.BuffersMapped() && s.BufferBytes.size() != s.ChunkBuffers.size())
    return "some buffers are mapped and some are not";
  // Must precede the size and spare checks: with no buffers, set-up leaves ChunkCount at SlotCount
  // - 1 but maps SlotCount chunks, and SpareBuffer is 0.
  if (s.BufferCount == 0) {
    // Every chunk sits in a slot for good; no transfer can happen.
    for (int32_t c = 0; c < s.SlotCount; ++c)
      if (s.ChunkMap[c] != ~c || s.SlotChunk[c] != c) return "slot-only store moved a chunk";
    return "";
  }
  if (static_cast<int32_t>(s.ChunkMap.size()) != chunks) return "chunk map has the wrong size";
  std::vector<int> bufferUsers(s.BufferCount, 0);
  std::vector<int> slotUsers(s.SlotCount, 0);
  for (int32_t c = 0; c < chunks; ++c) {
    const int32_t m = s.ChunkMap[c];
    if (m < 0) {
      // A negative entry is the complement of a slot number: -1 is slot 0, -4 is slot 3.
      const int32_t slot = ~m;
      if (slot >= s.SlotCount) return "chunk " + std::to_string(c) + " maps to no slot";
      if (s.SlotChunk[slot] != c)
        return "chunk " + std::to_string(c) + " and slot " + std::to_string(slot) + " disagree";
      ++slotUsers[slot];
    } else {
      if (m >= s.BufferCount) return "chunk " + std::to_string(c) + " maps to no buffer";
      if (m == s.SpareBuffer) return "chunk " + std::to_string(c) + " is in the spare buffer";
      ++bufferUsers[m];
    }
  }
  int empty = 0;
  for (int32_t i = 0; i < s.SlotCount; ++i) {
    if (s.SlotChunk[i] < 0) {
      ++empty;
      continue;
    }
    if (s.SlotChunk[i] >= chunks || s.ChunkMap[s.SlotChunk[i]] != ~i)
      return "slot " + std::to_string(i) + " holds a chunk that is not mapped to it";
    if (slotUsers[i] != 1) return "slot " + std::to_string(i) + " is shared";
  }
  for (int32_t b = 0; b < s.BufferCount; ++b) {
    if (bufferUsers[b] > 1) return "buffer " + std::to_string(b) + " holds two chunks";
    const bool spare = b == s.SpareBuffer;
    if (!spare && bufferUsers[b] == 0)
      return "buffer " + std::to_string(b) + " holds nothing but is not the spare";
  }
  if (empty > 1) return "more than one empty slot";
  // With 4 slots and 10 buffers there are 13 chunks: either 4 in slots and 9 in buffers, leaving a
  // spare, or 3 and 10, leaving an empty slot.
  if ((empty == 1) != (s.SpareBuffer == -1)) return "empty slot and missing spare disagree";
  if (s.SpareBuffer < -1 || s.SpareBuffer >= s.BufferCount) return "spare buffer out of range";
  return "";
}

std::string CheckFreeList(const VramStore& s, bool granular) {
  const std::vector<FreeExtent> list = s.FreeExtents();
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t i = 0; i < list.size(); ++i) {
    const uint64_t start = list[i].Start, length = list[i].Length;
    if (length == 0) return "free entry " + std::to_string(i) + " is empty";
    if (granular && (start % 4096 != 0 || length % 4096 != 0))
      return "free entry " + std::to_string(i) + " is not on a 4096 boundary";
    // Subtracting after the first test avoids the wraparound that start + length could suffer.
    if (start > s.Capacity() || length > s.Capacity() - start)
      return "free entry " + std::to_string(i) + " lies outside the store";
    ranges.emplace_back(start, length);
  }
  // The list is unsorted; once ordered by start, comparing neighbours suffices. Touching extents,
  // such as 0 to 4096 and 4096 to 8192, pass.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i - 1].first + ranges[i - 1].second > ranges[i].first)
      return "free entries overlap at " + std::to_string(ranges[i].first);
  return "";
}

}  // namespace orbelune
