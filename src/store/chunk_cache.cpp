// The cache slots and the three byte paths that go through them.
//
// A failed device transfer never loses a chunk: the lookup leaves every chunk
// with exactly one good copy and answers STATUS_IO_DEVICE_ERROR. After a
// failed fetch the victim slot is left empty (SlotChunk -1) and there is no
// spare (SpareBuffer -1); the next miss fills that slot first.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "store/vram_store.h"

namespace orbelune {

namespace {

// The count is trusted by the design, but a range past the store would index
// the chunk map out of bounds; checked without wrapping.
bool InStore(uint64_t offset, uint64_t count, uint64_t capacity) {
  return offset <= capacity && count <= capacity - offset;
}

}  // namespace

NTSTATUS VramStore::LocateChunk(uint64_t offset, uint32_t* slot, uint64_t* inChunk) {
  *inChunk = offset & ChunkMask;
  const uint64_t c = offset >> kChunkShift;
  assert(c < ChunkMap.size());
  // Only this thread counts; the status line's reset may lose one count,
  // which only moves the shown load. A plain load and store spare the hit
  // path a locked read-modify-write.
  AccessCount.store(AccessCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const int32_t m = ChunkMap[c];
  if (m < 0) {
    *slot = static_cast<uint32_t>(~m);
    SlotStamp[*slot] = static_cast<int64_t>(os_.TickCount64());
    return STATUS_SUCCESS;
  }

  // An empty slot (left by a failed fetch) is taken before any eviction.
  int32_t victim = -1;
  for (int32_t i = 0; i < SlotCount && victim < 0; ++i)
    if (SlotChunk[i] < 0) victim = i;
  if (victim < 0) {
    victim = 0;
    for (int32_t i = 1; i < SlotCount; ++i)
      if (SlotStamp[i] < SlotStamp[victim]) victim = i;
  }
  void* const block = SlotBuffers[victim];
  const int32_t evicted = SlotChunk[victim];

  if (evicted >= 0) {
    const int32_t code =
        cl_.EnqueueWriteBuffer(StoreQueue, ChunkBuffers[SpareBuffer], 0, ChunkSize, block);
    if (code != kClSuccess) {
      // Nothing moved: the victim still holds its chunk, the spare is spare.
      os_.PostStoreReport(kReportWriteBackFailed, code);
      return STATUS_IO_DEVICE_ERROR;
    }
    ChunkMap[evicted] = SpareBuffer;
    SpareBuffer = -1;
    SlotChunk[victim] = -1;
  }

  const int32_t code = cl_.EnqueueReadBuffer(StoreQueue, ChunkBuffers[m], 0, ChunkSize, block);
  if (code != kClSuccess) {
    // Chunk c still lives in buffer m; the slot's bytes are not trusted.
    os_.PostStoreReport(kReportFetchFailed, code);
    return STATUS_IO_DEVICE_ERROR;
  }
  SpareBuffer = m;
  ChunkMap[c] = ~victim;
  SlotChunk[victim] = static_cast<int32_t>(c);
  SlotStamp[victim] = static_cast<int64_t>(os_.TickCount64());
  *slot = static_cast<uint32_t>(victim);
  return STATUS_SUCCESS;
}

NTSTATUS VramStore::StoreWrite(const void* source, uint64_t offset, uint64_t count) {
  if (!InStore(offset, count, Capacity())) return STATUS_INVALID_PARAMETER;
  auto from = static_cast<const uint8_t*>(source);
  while (count > 0) {
    uint32_t slot;
    uint64_t in;
    if (NTSTATUS s = LocateChunk(offset, &slot, &in); s != STATUS_SUCCESS) return s;
    const uint64_t n = std::min(ChunkSize - in, count);
    std::memcpy(static_cast<uint8_t*>(SlotBuffers[slot]) + in, from, n);
    from += n;
    offset += n;
    count -= n;
  }
  return STATUS_SUCCESS;
}

NTSTATUS VramStore::StoreRead(uint64_t offset, void* destination, uint64_t count) {
  if (!InStore(offset, count, Capacity())) return STATUS_INVALID_PARAMETER;
  auto to = static_cast<uint8_t*>(destination);
  while (count > 0) {
    uint32_t slot;
    uint64_t in;
    if (NTSTATUS s = LocateChunk(offset, &slot, &in); s != STATUS_SUCCESS) return s;
    const uint64_t n = std::min(ChunkSize - in, count);
    std::memcpy(to, static_cast<const uint8_t*>(SlotBuffers[slot]) + in, n);
    to += n;
    offset += n;
    count -= n;
  }
  return STATUS_SUCCESS;
}

NTSTATUS VramStore::StoreCopy(uint64_t source, uint64_t destination, uint64_t count) {
  const uint64_t capacity = Capacity();
  if (!InStore(source, count, capacity) || !InStore(destination, count, capacity))
    return STATUS_INVALID_PARAMETER;
  constexpr int64_t kRaise = 100000;
  while (count > 0) {
    uint32_t slotA, slotB;
    uint64_t inA, inB;
    if (NTSTATUS s = LocateChunk(source, &slotA, &inA); s != STATUS_SUCCESS) return s;
    // Makes slotA the most recent so the second lookup cannot evict it.
    SlotStamp[slotA] += kRaise;
    const NTSTATUS s = LocateChunk(destination, &slotB, &inB);
    // When both ends share the slot, the lookup already stamped it "now";
    // lowering it would make the slot just used look the least recent.
    if (s != STATUS_SUCCESS || slotB != slotA) SlotStamp[slotA] -= kRaise;
    if (s != STATUS_SUCCESS) return s;
    const uint64_t n = std::min(ChunkSize - std::max(inA, inB), count);
    std::memmove(static_cast<uint8_t*>(SlotBuffers[slotB]) + inB,
                 static_cast<const uint8_t*>(SlotBuffers[slotA]) + inA, n);
    source += n;
    destination += n;
    count -= n;
  }
  return STATUS_SUCCESS;
}

}  // namespace orbelune
