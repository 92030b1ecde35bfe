// The cache slots and the byte paths through them or straight to the device.
//
// A failed device command never loses a chunk: every chunk keeps exactly one
// good copy and the call answers STATUS_IO_DEVICE_ERROR. A failed write-back
// changes nothing. After a failed fetch the victim slot is left empty
// (SlotChunk -1) and there is no spare (SpareBuffer -1); the next admission
// fills that slot first. A failed direct write, copy or fill may have changed
// only its own target range, which the caller was replacing anyway; a failed
// direct read changes no chunk at all.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>

#include "store/vram_store.h"

namespace orbelune {

namespace {

// The count is trusted by the design, but a range past the store would index
// the chunk map out of bounds; checked without wrapping.
bool InStore(uint64_t offset, uint64_t count, uint64_t capacity) {
  return offset <= capacity && count <= capacity - offset;
}

// The widest fill pattern (up to 8 bytes) whose size divides both the
// offset and the length: fewer, wider stores on the device.
size_t ZeroPattern(uint64_t offset, uint64_t n) {
  size_t size = 8;
  while ((offset | n) % size != 0) size /= 2;
  return size;
}

constexpr uint64_t kZeroPattern = 0;

}  // namespace

NTSTATUS VramStore::LocateChunk(uint64_t offset, uint32_t* slot, uint64_t* inChunk) {
  *inChunk = offset & ChunkMask;
  const uint64_t c = offset >> kChunkShift;
  std::unique_lock<std::mutex> hold(cacheLock_);
  assert(c < ChunkMap.size());
  CountAccess();
  if (Refused(offset & ~ChunkMask, ChunkSize)) return STATUS_IO_DEVICE_ERROR;
  const int32_t m = ChunkMap[c];
  if (m < 0) {
    *slot = static_cast<uint32_t>(~m);
    Stamp(*slot);
    return STATUS_SUCCESS;
  }
  return BringIn(c, slot, hold);
}

VramStore::Pin VramStore::PinSlot(uint32_t slot) {
  ++slotPins_[slot];
  return Pin{static_cast<int32_t>(slot), -1};
}

VramStore::Pin VramStore::PinBuffer(int32_t buffer) {
  if (bufferPins_.size() < ChunkBuffers.size()) bufferPins_.resize(ChunkBuffers.size());
  ++bufferPins_[static_cast<size_t>(buffer)];
  return Pin{-1, buffer};
}

bool VramStore::BufferPinned(int32_t b) const {
  return b >= 0 && static_cast<size_t>(b) < bufferPins_.size() &&
         bufferPins_[static_cast<size_t>(b)] != 0;
}

void VramStore::Unpin(Pin pin) {
  assert(pin.slot >= 0 ? slotPins_[pin.slot] > 0
                       : bufferPins_[static_cast<size_t>(pin.buffer)] > 0);
  const bool last = pin.slot >= 0 ? --slotPins_[pin.slot] == 0
                                  : --bufferPins_[static_cast<size_t>(pin.buffer)] == 0;
  if (last) unpinned_.notify_all();
}

NTSTATUS VramStore::BringIn(uint64_t c, uint32_t* slot, std::unique_lock<std::mutex>& hold) {
  int32_t victim = -1;
  for (;;) {
    const int32_t now = ChunkMap[c];
    if (now < 0) {
      // Another reader brought it in while this one waited.
      *slot = static_cast<uint32_t>(~now);
      Stamp(*slot);
      return STATUS_SUCCESS;
    }
    // An empty slot (left by a failed fetch) is taken before any eviction.
    victim = -1;
    for (int32_t i = 0; i < SlotCount && victim < 0; ++i)
      if (SlotChunk[i] < 0 && slotPins_[i] == 0) victim = i;
    if (victim < 0) {
      // The least recently used unpinned slot: the oldest stamp, and among
      // equal stamps the slot used first (at set-up, with no use yet, the
      // lowest index).
      for (int32_t i = 0; i < SlotCount; ++i) {
        if (slotPins_[i] != 0) continue;
        if (victim < 0 || SlotStamp[i] < SlotStamp[victim] ||
            (SlotStamp[i] == SlotStamp[victim] && SlotUse[i] < SlotUse[victim]))
          victim = i;
      }
    }
    // The write-back goes to the spare buffer, which a reader that found the
    // chunk there before it was admitted may still be copying from.
    const bool spareBusy = victim >= 0 && SlotChunk[victim] >= 0 && BufferPinned(SpareBuffer);
    // A direct transfer still moving bytes of c: a fetch now would miss a
    // write's bytes, and would make the buffer the spare under a read.
    if (victim >= 0 && !spareBusy && !BufferPinned(now)) break;
    unpinned_.wait(hold);
  }
  const int32_t m = ChunkMap[c];
  void* const block = SlotBuffers[victim];
  const int32_t evicted = SlotChunk[victim];
  // Nobody copies from what is overwritten now, nor moves bytes of c.
  assert(m >= 0 && slotPins_[victim] == 0 && !BufferPinned(m));
  assert(evicted < 0 || SpareBuffer >= 0);

  if (evicted >= 0) {
    const int32_t code = WriteBuffer(SpareBuffer, 0, ChunkSize, block);
    if (code != kClSuccess) {
      // Nothing moved: the victim still holds its chunk, the spare is spare.
      return Failed(kReportWriteBackFailed, code);
    }
    ChunkMap[evicted] = SpareBuffer;
    SpareBuffer = -1;
    SlotChunk[victim] = -1;
  }

  const int32_t code = ReadBuffer(m, 0, ChunkSize, block);
  if (code != kClSuccess) {
    // Chunk c still lives in buffer m; the slot's bytes are not trusted.
    return Failed(kReportFetchFailed, code);
  }
  // Only now, the slot whole, does the map send readers there.
  SpareBuffer = m;
  ChunkMap[c] = ~victim;
  SlotChunk[victim] = static_cast<int32_t>(c);
  Stamp(static_cast<uint32_t>(victim));
  *slot = static_cast<uint32_t>(victim);
  return STATUS_SUCCESS;
}

bool VramStore::EarnsSlot(uint64_t c, uint64_t inChunk, uint64_t n) {
  constexpr uint64_t kPages = ChunkSize / kReusePage;
  std::unique_ptr<uint32_t[]>& stamps = PageStamps[c];
  if (!stamps) stamps = std::make_unique<uint32_t[]>(kPages);  // all 0: never touched
  // Epochs start at 1 so that 0 keeps meaning "never"; 32 bits of 64 KiB
  // epochs last 256 TiB of traffic before a stamp could alias.
  const uint32_t now = static_cast<uint32_t>((TrafficClock >> kEpochShift) + 1);
  const uint32_t window = static_cast<uint32_t>(ReuseWindow() >> kEpochShift);
  const uint64_t end = inChunk + n;
  uint64_t reused = 0;
  for (uint64_t page = inChunk / kReusePage; page * kReusePage < end; ++page) {
    const uint32_t last = stamps[page];
    if (last != 0 && now - last <= window) {
      const uint64_t from = std::max(page * kReusePage, inChunk);
      const uint64_t to = std::min((page + 1) * kReusePage, end);
      reused += to - from;
    }
    stamps[page] = now;
  }
  ReusedBytes[c] += reused;
  if (ReusedBytes[c] < AdmissionCost()) return false;
  ReusedBytes[c] = 0;
  return true;
}

NTSTATUS VramStore::Transfer(bool write, uint64_t offset, uint8_t* host, uint64_t count) {
  if (!InStore(offset, count, Capacity())) return STATUS_INVALID_PARAMETER;
  std::unique_lock<std::mutex> hold(cacheLock_);
  if (Refused(offset, count)) return STATUS_IO_DEVICE_ERROR;
  while (count > 0) {
    const uint64_t in = offset & ChunkMask;
    const uint64_t c = offset >> kChunkShift;
    const uint64_t n = std::min(ChunkSize - in, count);
    assert(c < ChunkMap.size());
    CountAccess();
    TrafficClock += n;
    const int32_t m = ChunkMap[c];
    uint8_t* at = nullptr;  // host memory holding the piece, copied unlocked
    Pin pin;
    if (m >= 0 && (BuffersMapped() || !EarnsSlot(c, in, n))) {
      if (BuffersMapped()) {
        at = BufferBytes[m] + in;
        pin = PinBuffer(m);
      } else {
        // On the device: only this piece's bytes cross, nothing is evicted.
        // The command goes out with the lock let go (it takes a while on a
        // real bus) and the buffer pinned: no admission fetches the chunk
        // from it, or hands it on as the spare, until the bytes have moved.
        pin = PinBuffer(m);
        hold.unlock();
        const int32_t code = write ? WriteBuffer(m, in, n, host) : ReadBuffer(m, in, n, host);
        hold.lock();
        Unpin(pin);
        if (code != kClSuccess)
          return Failed(write ? kReportWriteBackFailed : kReportFetchFailed, code);
      }
    } else {
      uint32_t slot;
      if (m >= 0) {
        if (NTSTATUS s = BringIn(c, &slot, hold); s != STATUS_SUCCESS) return s;
      } else {
        slot = static_cast<uint32_t>(~m);
        Stamp(slot);
      }
      assert(SlotChunk[slot] == static_cast<int32_t>(c));
      at = static_cast<uint8_t*>(SlotBuffers[slot]) + in;
      pin = PinSlot(slot);
    }
    if (at != nullptr) {
      // Other readers copy from slots meanwhile; a pinned slot stays put.
      hold.unlock();
      if (write) {
        std::memcpy(at, host, n);
      } else {
        std::memcpy(host, at, n);
      }
      hold.lock();
      Unpin(pin);
    }
    host += n;
    offset += n;
    count -= n;
  }
  failureRun_ = 0;
  return STATUS_SUCCESS;
}

NTSTATUS VramStore::StoreWrite(const void* source, uint64_t offset, uint64_t count) {
  // Transfer only reads from host memory when it writes the store.
  return Transfer(true, offset, const_cast<uint8_t*>(static_cast<const uint8_t*>(source)), count);
}

NTSTATUS VramStore::StoreRead(uint64_t offset, void* destination, uint64_t count) {
  return Transfer(false, offset, static_cast<uint8_t*>(destination), count);
}

int32_t VramStore::WriteBuffer(int32_t b, uint64_t at, uint64_t n, const void* from) {
  if (BuffersMapped()) {
    std::memcpy(BufferBytes[b] + at, from, n);
    return kClSuccess;
  }
  return cl_.EnqueueWriteBuffer(StoreQueue, ChunkBuffers[b], at, n, from);
}

int32_t VramStore::ReadBuffer(int32_t b, uint64_t at, uint64_t n, void* to) {
  if (BuffersMapped()) {
    std::memcpy(to, BufferBytes[b] + at, n);
    return kClSuccess;
  }
  return cl_.EnqueueReadBuffer(StoreQueue, ChunkBuffers[b], at, n, to);
}

int32_t VramStore::FillBuffer(int32_t b, uint64_t at, uint64_t n) {
  if (BuffersMapped()) {
    std::memset(BufferBytes[b] + at, 0, n);
    return kClSuccess;
  }
  return cl_.EnqueueFillBuffer(StoreQueue, ChunkBuffers[b], &kZeroPattern, ZeroPattern(at, n), at,
                               n);
}

int32_t VramStore::DeviceCopy(int32_t from, uint64_t inA, int32_t to, uint64_t inB, uint64_t n) {
  if (BuffersMapped()) {
    std::memmove(BufferBytes[to] + inB, BufferBytes[from] + inA, n);
    return kClSuccess;
  }
  const bool overlap = from == to && inA < inB + n && inB < inA + n;
  if (!overlap) {
    return cl_.EnqueueCopyBuffer(StoreQueue, ChunkBuffers[from], ChunkBuffers[to], inA, inB, n);
  }
  // The device refuses overlapping ranges: go through the spare buffer, which
  // holds no chunk, at the source's own offsets.
  if (SpareBuffer >= 0) {
    ClBuffer spare = ChunkBuffers[SpareBuffer];
    int32_t code = cl_.EnqueueCopyBuffer(StoreQueue, ChunkBuffers[from], spare, inA, inA, n);
    if (code == kClSuccess)
      code = cl_.EnqueueCopyBuffer(StoreQueue, spare, ChunkBuffers[to], inA, inB, n);
    return code;
  }
  // No spare (a fetch failed): pieces no longer than the distance never
  // overlap, and going upwards (the destination lies below) each one reads
  // bytes no earlier piece has written.
  const uint64_t step = inA > inB ? inA - inB : inB - inA;
  assert(inB < inA && "an overlapping copy moves downwards");
  for (uint64_t done = 0; done < n;) {
    const uint64_t piece = std::min(step, n - done);
    const int32_t code = cl_.EnqueueCopyBuffer(StoreQueue, ChunkBuffers[from], ChunkBuffers[to],
                                               inA + done, inB + done, piece);
    if (code != kClSuccess) return code;
    done += piece;
  }
  return kClSuccess;
}

NTSTATUS VramStore::StoreCopy(uint64_t source, uint64_t destination, uint64_t count) {
  const uint64_t capacity = Capacity();
  if (!InStore(source, count, capacity) || !InStore(destination, count, capacity))
    return STATUS_INVALID_PARAMETER;
  // Copies run only under the exclusive volume lock (they move storage):
  // no reader copies from a slot meanwhile, so they work with cacheLock_
  // held.
  std::lock_guard<std::mutex> hold(cacheLock_);
  if (Refused(source, count) || Refused(destination, count)) return STATUS_IO_DEVICE_ERROR;
  while (count > 0) {
    const uint64_t inA = source & ChunkMask, inB = destination & ChunkMask;
    const int32_t mA = ChunkMap[source >> kChunkShift];
    const int32_t mB = ChunkMap[destination >> kChunkShift];
    // Each piece ends at the first chunk boundary of either range.
    const uint64_t n = std::min(ChunkSize - std::max(inA, inB), count);
    CountAccess(2);
    // A slot end is used in place (and stamped as used); a device end is
    // reached at its offset; copies bring no chunk into a slot.
    uint8_t* const a = mA < 0 ? static_cast<uint8_t*>(SlotBuffers[~mA]) + inA : nullptr;
    uint8_t* const b = mB < 0 ? static_cast<uint8_t*>(SlotBuffers[~mB]) + inB : nullptr;
    if (mA < 0) Stamp(static_cast<uint32_t>(~mA));
    if (mB < 0) Stamp(static_cast<uint32_t>(~mB));
    int32_t code = kClSuccess;
    uint32_t report = kReportWriteBackFailed;
    if (a && b) {
      std::memmove(b, a, n);
    } else if (a) {
      code = WriteBuffer(mB, inB, n, a);
    } else if (b) {
      code = ReadBuffer(mA, inA, n, b);
      report = kReportFetchFailed;
    } else {
      code = DeviceCopy(mA, inA, mB, inB, n);
    }
    if (code != kClSuccess) return Failed(report, code);
    source += n;
    destination += n;
    count -= n;
  }
  failureRun_ = 0;
  return STATUS_SUCCESS;
}

NTSTATUS VramStore::StoreFill(uint64_t offset, uint64_t count) {
  if (!InStore(offset, count, Capacity())) return STATUS_INVALID_PARAMETER;
  // A fill may run beside other requests' copies in and out of the same
  // slot, on ranges of other files: with cacheLock_ held no slot moves, and
  // the bytes it zeroes are its caller's alone.
  std::lock_guard<std::mutex> hold(cacheLock_);
  if (Refused(offset, count)) return STATUS_IO_DEVICE_ERROR;
  while (count > 0) {
    const uint64_t in = offset & ChunkMask;
    const int32_t m = ChunkMap[offset >> kChunkShift];
    const uint64_t n = std::min(ChunkSize - in, count);
    CountAccess();
    if (m < 0) {
      const uint32_t slot = static_cast<uint32_t>(~m);
      std::memset(static_cast<uint8_t*>(SlotBuffers[slot]) + in, 0, n);
      Stamp(slot);
    } else {
      const int32_t code = FillBuffer(m, in, n);
      if (code != kClSuccess) return Failed(kReportWriteBackFailed, code);
    }
    offset += n;
    count -= n;
  }
  failureRun_ = 0;
  return STATUS_SUCCESS;
}

}  // namespace orbelune
