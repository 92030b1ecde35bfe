// The VRAM store: a flat byte space of 32 MiB chunks, each held in one OpenCL
// device buffer, of which a few live in host-memory cache slots while in use;
// plus the free extent list that hands out its space.
//
// Data path. A piece of a read or write that falls in a chunk held by a slot
// is copied in host memory. A piece in a chunk on the device moves only its
// own bytes, straight between the caller and the chunk's buffer, and evicts
// nothing. Copies and zero fills between ranges on the device stay on the
// device; only a piece with one end in a slot crosses the bus, and then only
// its own bytes.
//
// Admission. Bringing a chunk into a slot costs a write-back and a fetch,
// 2 x ChunkSize bytes across the bus, so a chunk earns its slot only with
// bytes that a slot would have saved: reads and writes on the device that
// touch again a 4 KiB page of that chunk touched by an earlier request within
// the reuse window (the last SlotCount x ChunkSize bytes that callers read or
// wrote). Once a chunk's reused bytes reach the cost, its next piece brings
// it in, evicting the least recently used slot (the oldest millisecond stamp;
// among equal stamps the slot whose last use came first), and its count
// starts again.
// Every admission is thus paid for by at least as many bytes moved directly
// before it, so reads and writes never move more than twice their bytes
// across the bus. A sequential pass touches each page once, and its next pass
// comes back only after a whole file's length of traffic: streams over files
// larger than the cache never enter the slots, while a working set that fits
// the slots soon does. LocateChunk brings a chunk in at once, whatever its
// count.
//
// Shared memory. A device whose memory is the host's own (a CPU runtime, an
// integrated GPU) gains nothing from transfers: its buffers are mapped once
// at set-up and stay mapped, and every piece that would be a device command
// (transfer, copy, fill, write-back, fetch) is a host copy into or out of the
// mapped bytes instead. No device command ever touches a mapped buffer, none
// can fail, and no chunk is admitted to a slot (a slot would save nothing).
//
// A lost device. A driver reset, a removed card or a system sleep can take
// the device's memory with it, sometimes while every call still succeeds.
// The store counts it lost when a command answers a code that means so (out
// of resources, device not available, invalid context or queue), when
// kFailuresMeaningLoss requests fail in a row, or when the canary (a small
// buffer holding a known pattern) reads back changed: after any failure, and
// whenever the owner calls CheckDevice (after a resume, once a minute). While
// lost, every request that reaches the store answers STATUS_IO_DEVICE_ERROR,
// so no stale byte is ever returned; files in host blocks never reach it.
// RecreateDevice makes the context, queue and buffers again; the ranges that
// files held on the device then stay lost (LostRanges, answering the same
// error) until they are given back, while chunks that sat in cache slots
// keep their bytes.
//
// Threads: requests call the data path (StoreRead, StoreWrite, StoreCopy,
// StoreFill, HostPieces, LocateChunk) and the extent calls from any of the
// library's threads while the volume is mounted: reads, and writes and
// fills inside different files, beside each other (the volume lock shared),
// everything else alone (exclusive): StoreRead, StoreWrite and StoreFill are
// safe side by side on any ranges that do not overlap. The main thread calls
// set-up and teardown only while unmounted, CheckDevice and RecreateDevice
// under the exclusive volume lock. Inside, cacheLock_ guards what reads
// change: the chunk map, the slots' chunks, stamps and pins, the spare
// buffer, the admission state, the failure run and LostRanges. Admissions
// (write-back and fetch), copies, fills and the canary send their device
// commands under it. What goes out with cacheLock_ let go, the slot or
// buffer pinned meanwhile: copies of bytes in a slot or a mapped buffer, and
// the device command of a read's or write's piece sent straight to a chunk's
// buffer; so several threads may call the runtime at once (its enqueue calls
// are thread-safe, all on one in-order queue). An admission evicts no pinned
// slot, overwrites no pinned spare buffer and fetches no chunk whose buffer
// is pinned (it waits on unpinned_), and fills a slot before the chunk map
// names it, so no reader sees a slot half filled. The device objects
// (StoreQueue, ChunkBuffers, BufferBytes) change only in set-up, teardown and
// RecreateDevice, with no request running, so those pieces read them
// unlocked. The free list has its own lock, freeLock_, taken after
// cacheLock_ when both are held. AccessCount and DeviceIsLost are atomic,
// LossReason under LossLock, for the status line on any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ntstatus.h"
#include "core/os_services.h"
#include "store/cl_api.h"
#include "store/store_settings.h"

namespace orbelune {

inline constexpr uint64_t ChunkSize = 33554432;  // 32 MiB, 2^25
inline constexpr uint64_t ChunkMask = ChunkSize - 1;
inline constexpr int kChunkShift = 25;
inline constexpr int kMaxSlots = SlotCountFor(true);

// Label text and message boxes of set-up; the program shells implement it.
class StoreView {
 public:
  virtual ~StoreView() = default;
  virtual void ShowMessage(const std::string& text) = 0;
  // The chosen device and its memory, for the user.
  virtual void SetDeviceLabel(const std::string& text) = 0;
};

struct StoreOptions {
  bool BigBuffer = false;                        // 8 cache slots instead of 4
  int32_t MaxVramPercent = kDefaultVramPercent;  // share of DeviceMemory for device buffers
  int32_t GpuIndex = 0;                          // the loaded setting; discovery overwrites it
  bool AnyDeviceType = false;                    // accept any OpenCL device, not only GPUs
  uint64_t MaxDeviceBytes = 0;                   // cap on the bytes of device buffers; 0 = none
                                // (whole chunks: at most MaxDeviceBytes / ChunkSize buffers)
  bool MapSharedMemory = true;  // keep the buffers of a device that shares host memory mapped
  // A device that shares host memory takes at most this many bytes of
  // buffers (0 = no such limit) unless the share was chosen (PercentChosen)
  // or MaxDeviceBytes caps the drive: the drive must not take the memory the
  // system itself runs in.
  uint64_t SharedMemoryLimit = 0;
  bool PercentChosen = false;
};

// One entry of the free extent list: [Start, Start + Length).
struct FreeExtent {
  uint64_t Start = 0;
  uint64_t Length = 0;
  bool operator==(const FreeExtent&) const = default;
};

enum class SetupResult { kOk, kNoSlotMemory, kNoGpu, kNoContext, kNoQueue };

class VramStore {
 public:
  VramStore(ClApi& cl, OsServices& os, StoreView& view);
  ~VramStore();
  VramStore(const VramStore&) = delete;
  VramStore& operator=(const VramStore&) = delete;

  // Set-up and teardown.
  SetupResult SetUpStore(const StoreOptions& options);
  void ReleaseDeviceObjects();
  void FreeCacheSlots();

  // Chunk cache and transfers. A failed device command is reported to the
  // panel and answered as STATUS_IO_DEVICE_ERROR; the store stays consistent
  // (every chunk keeps one good copy; see chunk_cache.cpp). The report says
  // which way the bytes went: 6 (kReportWriteBackFailed) for anything that
  // writes a device buffer (write-back, direct write, device copy or fill,
  // a copy from a slot to the device), 7 (kReportFetchFailed) for anything
  // that reads one into host memory (fetch, direct read, a copy from the
  // device into a slot). Only the failed piece's target range may have
  // changed. A range that does not lie inside the store is answered
  // STATUS_INVALID_PARAMETER. Each piece of a read, write or fill counts one
  // lookup in AccessCount, each piece of a copy two (source, destination).
  NTSTATUS LocateChunk(uint64_t offset, uint32_t* slot, uint64_t* inChunk);
  NTSTATUS StoreWrite(const void* source, uint64_t offset, uint64_t count);
  NTSTATUS StoreRead(uint64_t offset, void* destination, uint64_t count);
  NTSTATUS StoreCopy(uint64_t source, uint64_t destination, uint64_t count);
  // Writes zeros over [offset, offset + count).
  NTSTATUS StoreFill(uint64_t offset, uint64_t count);
  // The host addresses of [offset, offset + count) while the buffers stay
  // mapped, so a caller can move the bytes with one copy of its own (a
  // pipe's read, a reply's gather write): calls visit(address, length) for
  // each piece in order. Bytes written there are the chunk's current copy.
  // False, having visited nothing, when the bytes are reached only by device
  // commands or the range is not inside the store.
  template <typename Visit>
  bool HostPieces(uint64_t offset, uint64_t count, Visit&& visit);

  // LocateChunk's slot is the caller's only while nothing else uses the
  // store (set-up checks, tests): it is not pinned.
  //
  // Device loss (see the top of this file). CheckDevice reads the canary;
  // STATUS_IO_DEVICE_ERROR when the device is, or is now found, lost.
  // RecreateDevice is false while the device cannot be made again (retry
  // later); true with the store serving again.
  static constexpr int32_t kFailuresMeaningLoss = 3;
  NTSTATUS CheckDevice();
  bool RecreateDevice();
  bool DeviceIsLost() const { return deviceLost_.load(std::memory_order_acquire); }
  std::string LossReason() const;
  // Whether [start, start + length) holds bytes the device lost.
  bool RangeLost(uint64_t start, uint64_t length) const;
  // Marks a range as lost: a caller that knows its bytes were damaged (a
  // failed move over its own source).
  void MarkRangeLost(uint64_t start, uint64_t length);

  // Free extent allocator. The list is the store's own: other layers place
  // and release extents through these calls, and read it only as a copy.
  //
  // Takes the best-fitting free extent of `size` bytes, first writing `count`
  // bytes from `bytes` at its start (none when count is 0), and gives its
  // start. STATUS_DISK_FULL or a failed write leave the list unchanged.
  NTSTATUS PlaceExtent(uint64_t size, const void* bytes, uint64_t count, uint64_t* start);
  void ReleaseExtent(uint64_t start, uint64_t length);
  bool GrowInPlace(uint64_t start, uint64_t allocated, uint64_t newAllocated);
  void ShrinkInPlace(uint64_t start, uint64_t allocated, uint64_t newAllocated);
  // Moves `size` bytes of the extent [data, data + allocated) into a new
  // extent of newAllocated bytes, releases the old one and updates data and
  // allocated. STATUS_DISK_FULL or STATUS_IO_DEVICE_ERROR leave all unchanged.
  NTSTATUS RelocateExtent(uint64_t* data, uint64_t size, uint64_t* allocated,
                          uint64_t newAllocated);
  // A copy of the list in its order; safe on any thread.
  std::vector<FreeExtent> FreeExtents() const;
  // The defragmenter's last step: the entries a compaction pass went over
  // (`passed`, by their place in the FreeExtents copy it started from) are
  // gone, the others keep their order, and the space it gathered,
  // [gatheredStart, gatheredEnd), is appended when not empty.
  void SettleCompaction(const std::vector<bool>& passed, uint64_t gatheredStart,
                        uint64_t gatheredEnd);

  // Totals for the status line and the free-space answer; safe on any thread.
  uint64_t FreeBytes() const;
  int32_t FreeExtentCount() const;
  uint64_t Capacity() const { return static_cast<uint64_t>(ChunkCount) * ChunkSize; }

  // Store state, named as the design names it.
  int32_t SlotCount = 4;
  void* SlotBuffers[kMaxSlots] = {};
  int64_t SlotStamp[kMaxSlots] = {};
  uint64_t SlotUse[kMaxSlots] = {};  // order of last use, for equal stamps; 0 at set-up
  uint64_t UseClock = 0;
  int32_t SlotChunk[kMaxSlots] = {};  // -1: left empty by a failed fetch
  ClDevice StoreDevice = nullptr;
  ClContext StoreContext = nullptr;
  ClQueue StoreQueue = nullptr;
  std::vector<ClBuffer> ChunkBuffers;
  int32_t BufferCount = 0;
  int32_t ChunkCount = 0;
  std::vector<int32_t> ChunkMap;
  int32_t SpareBuffer = 0;  // -1 while a slot is empty (its buffer holds a chunk)
  // The buffers' host addresses while they stay mapped; empty when bytes
  // move by device commands.
  std::vector<uint8_t*> BufferBytes;
  bool BuffersMapped() const { return !BufferBytes.empty(); }
  uint64_t DeviceMemory = 0;
  // The device keeps its buffers in host memory (no dedicated memory: a CPU
  // runtime or an integrated GPU, or one that cannot tell), so they count in
  // the process's memory, and the buffers can stay mapped.
  bool DeviceSharesHostMemory = false;
  // Set-up held the buffers to StoreOptions::SharedMemoryLimit.
  bool HeldToSharedMemoryLimit = false;
  int32_t GpuIndex = 0;
  int32_t MaxVramPercent = 97;
  std::atomic<int32_t> AccessCount{0};

  // Admission state (under cacheLock_). TrafficClock counts the bytes
  // callers read and wrote; ReusedBytes[c] the bytes chunk c has earned
  // towards a slot since it last entered one; PageStamps[c] (made at the
  // chunk's first direct piece) the traffic epoch of each page's last direct
  // touch, 0 for never.
  static constexpr uint64_t kReusePage = 4096;
  static constexpr int kEpochShift = 16;  // one epoch is 64 KiB of traffic
  uint64_t TrafficClock = 0;
  std::vector<uint64_t> ReusedBytes;
  std::vector<std::unique_ptr<uint32_t[]>> PageStamps;
  uint64_t AdmissionCost() const { return 2 * ChunkSize; }
  uint64_t ReuseWindow() const { return static_cast<uint64_t>(SlotCount) * ChunkSize; }

  // The canary: a few bytes of a known pattern in a buffer of their own;
  // null when it could not be made (loss is then told by codes alone).
  ClBuffer CanaryBuffer = nullptr;
  static constexpr size_t kCanaryBytes = 256;
  // Lost byte ranges, start to end, disjoint. Under cacheLock_ while
  // mounted, as the chunk map and the slot arrays are.
  std::vector<std::pair<uint64_t, uint64_t>> LostRanges;
  // Guards the loss reason.
  mutable std::mutex LossLock;

 private:
  // Lets tests and benchmarks lay out a fragmented list directly.
  friend struct FreeListAccess;
  // Lets tests pin a slot as a reader does.
  friend struct CachePins;

  // The free extents, unsorted (see free_extents.cpp). Threads: changed by
  // callbacks holding the volume lock exclusive while mounted, by the main
  // thread while unmounted; read for totals from any thread at any time:
  // every access holds freeLock_.
  std::vector<uint64_t> freeStarts_;
  std::vector<uint64_t> freeLengths_;
  mutable std::mutex freeLock_;

  // The cache lock (see Threads above); the pins count the copies and direct
  // device commands that run with it let go, and unpinned_ wakes an
  // admission waiting for them.
  mutable std::mutex cacheLock_;
  std::condition_variable unpinned_;
  uint32_t slotPins_[kMaxSlots] = {};
  std::vector<uint32_t> bufferPins_;  // by buffer index, grown as needed
  // The slot or buffer of a piece in flight, pinned (slot >= 0, or
  // buffer >= 0); unpinned by Unpin, cacheLock_ held for both.
  struct Pin {
    int32_t slot = -1;
    int32_t buffer = -1;
  };
  Pin PinSlot(uint32_t slot);
  Pin PinBuffer(int32_t buffer);
  void Unpin(Pin pin);
  // Whether buffer b (-1: none) has a piece in flight.
  bool BufferPinned(int32_t b) const;

  // The miss path of a lookup: chunk c into the empty or least recently used
  // unpinned slot, waiting (hold let go) while every slot, the spare buffer
  // or c's own buffer is pinned; c's slot when another thread brought it in
  // meanwhile.
  // Counts nothing.
  NTSTATUS BringIn(uint64_t c, uint32_t* slot, std::unique_lock<std::mutex>& hold);
  // Counts a piece of n bytes at inChunk of device chunk c towards its
  // admission; true when the chunk has now earned a slot.
  bool EarnsSlot(uint64_t c, uint64_t inChunk, uint64_t n);
  // Reads or writes count bytes between host memory and the store.
  NTSTATUS Transfer(bool write, uint64_t offset, uint8_t* host, uint64_t count);
  // The data path's device commands on buffer b, or host copies when the
  // buffers are mapped. OpenCL codes.
  int32_t WriteBuffer(int32_t b, uint64_t at, uint64_t n, const void* from);
  int32_t ReadBuffer(int32_t b, uint64_t at, uint64_t n, void* to);
  int32_t FillBuffer(int32_t b, uint64_t at, uint64_t n);
  // One copy piece between two device ranges.
  int32_t DeviceCopy(int32_t from, uint64_t inA, int32_t to, uint64_t inB, uint64_t n);
  // Maps every buffer for the store's life, or leaves none mapped.
  void MapBuffers();
  void UnmapBuffers();
  // Millisecond stamps tie when a slot is used many times a millisecond;
  // the use sequence keeps the order among equal stamps. The slot used last
  // keeps its stamp while it stays the one used last: it is already the
  // newest, and the hit path skips a clock read.
  void Stamp(uint32_t slot) {
    if (SlotUse[slot] == UseClock && UseClock != 0) return;
    SlotStamp[slot] = static_cast<int64_t>(os_.TickCount64());
    SlotUse[slot] = ++UseClock;
  }
  void CountAccess(int32_t lookups = 1) {
    // Readers count together; the status line's reset may lose a count,
    // which only moves the shown load.
    AccessCount.fetch_add(lookups, std::memory_order_relaxed);
  }

  // A failed device command: reports it, decides whether the device is
  // lost, and gives the request's answer. Under cacheLock_ (MarkLost takes
  // freeLock_ after it).
  NTSTATUS Failed(uint32_t report, int32_t code);
  void MarkLost(const std::string& reason, int32_t code);
  // Whether a request on these bytes must be refused for a loss; under
  // cacheLock_, as the Locked functions below.
  bool Refused(uint64_t offset, uint64_t count) const {
    return DeviceIsLost() || (!LostRanges.empty() && RangeLostLocked(offset, count));
  }
  bool RangeLostLocked(uint64_t start, uint64_t length) const;
  void MarkRangeLostLocked(uint64_t start, uint64_t length);
  // Takes cacheLock_; called with freeLock_ not held.
  void ForgetLost(uint64_t start, uint64_t length);
  void ForgetLostLocked(uint64_t start, uint64_t length);
  void MakeCanary();
  // kClSuccess with the pattern read back intact; else why not (0: changed).
  int32_t ReadCanary(bool* intact);
  // One more chunk buffer at the end of ChunkBuffers, in host-reachable
  // memory when it is to be mapped; false, with nothing kept, when the
  // device refuses it.
  bool AddChunkBuffer(bool map);

  bool DiscoverDevice(uint64_t deviceType);
  int32_t FindBestFitLocked(uint64_t size) const;
  void TakeLocked(int32_t index, uint64_t size);
  void ReleaseLocked(uint64_t start, uint64_t length);
  // Finds a best fit of `size` bytes, fills it through fill(start) outside
  // the lock, then takes it and releases [oldStart, oldStart + oldLength):
  // the sequence both placing and relocating need.
  template <typename Fill>
  NTSTATUS PlaceAndFill(uint64_t size, uint64_t* start, Fill&& fill, uint64_t oldStart,
                        uint64_t oldLength);

  ClApi& cl_;
  OsServices& os_;
  StoreView& view_;
  std::atomic<bool> deviceLost_{false};  // written by the store's thread, read by any
  std::string lossReason_;               // under LossLock
  int32_t failureRun_ = 0;               // requests failed in a row; under cacheLock_
};

template <typename Visit>
bool VramStore::HostPieces(uint64_t offset, uint64_t count, Visit&& visit) {
  std::unique_lock<std::mutex> hold(cacheLock_);
  if (!BuffersMapped() || offset > Capacity() || count > Capacity() - offset) return false;
  if (Refused(offset, count)) return false;
  while (count > 0) {
    const uint64_t in = offset & ChunkMask;
    const uint64_t n = std::min(ChunkSize - in, count);
    const int32_t m = ChunkMap[offset >> kChunkShift];
    CountAccess();
    uint8_t* at;
    if (m >= 0) {
      at = BufferBytes[m] + in;
    } else {
      // A chunk that has stayed in its slot since set-up: the slot's bytes
      // are its only current copy.
      const auto slot = static_cast<uint32_t>(~m);
      Stamp(slot);
      at = static_cast<uint8_t*>(SlotBuffers[slot]) + in;
    }
    // Mapped buffers admit no chunk to a slot (only LocateChunk would, which
    // no request calls), so the address holds after the lock is let go, for
    // as long as the caller holds the volume lock.
    hold.unlock();
    visit(at, n);
    hold.lock();
    offset += n;
    count -= n;
  }
  return true;
}

}  // namespace orbelune
