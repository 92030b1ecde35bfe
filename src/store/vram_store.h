// The VRAM store: a flat byte space of 32 MiB chunks, each held in one OpenCL
// device buffer, of which a few live in host-memory cache slots while in use;
// plus the free extent list that hands out its space.
//
// Threads: the dispatch thread (callbacks) calls every operation while the
// volume is mounted; the main thread calls them only while it is unmounted
// (defragmenter, shutdown). The main thread also reads the free totals and
// reads/resets AccessCount while mounted: those two are safe from any thread
// (free list under FreeLock, AccessCount atomic). Nothing else is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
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

  // Chunk cache and transfers. A failed device transfer is reported to the
  // panel and answered as STATUS_IO_DEVICE_ERROR; the store stays consistent
  // (every chunk keeps one good copy; see chunk_cache.cpp). A range that does
  // not lie inside the store is answered STATUS_INVALID_PARAMETER.
  NTSTATUS LocateChunk(uint64_t offset, uint32_t* slot, uint64_t* inChunk);
  NTSTATUS StoreWrite(const void* source, uint64_t offset, uint64_t count);
  NTSTATUS StoreRead(uint64_t offset, void* destination, uint64_t count);
  NTSTATUS StoreCopy(uint64_t source, uint64_t destination, uint64_t count);

  // Free extent allocator.
  int32_t FindBestFit(uint64_t size) const;
  void TakeFromExtent(int32_t index, uint64_t size);
  void ReleaseExtent(uint64_t start, uint64_t length);
  bool GrowInPlace(uint64_t start, uint64_t allocated, uint64_t newAllocated);
  void ShrinkInPlace(uint64_t start, uint64_t allocated, uint64_t newAllocated);
  // Moves `size` bytes of the extent [data, data + allocated) into a new
  // extent of newAllocated bytes, releases the old one and updates data and
  // allocated. STATUS_DISK_FULL or STATUS_IO_DEVICE_ERROR leave all unchanged.
  NTSTATUS RelocateExtent(uint64_t* data, uint64_t size, uint64_t* allocated,
                          uint64_t newAllocated);

  // Totals for the status line and the free-space answer; safe on any thread.
  uint64_t FreeBytes() const;
  int32_t FreeExtentCount() const;
  uint64_t Capacity() const { return static_cast<uint64_t>(ChunkCount) * ChunkSize; }

  // Store state, named as the design names it.
  int32_t SlotCount = 4;
  void* SlotBuffers[kMaxSlots] = {};
  int64_t SlotStamp[kMaxSlots] = {};
  int32_t SlotChunk[kMaxSlots] = {};  // -1: left empty by a failed fetch
  ClDevice StoreDevice = nullptr;
  ClContext StoreContext = nullptr;
  ClQueue StoreQueue = nullptr;
  std::vector<ClBuffer> ChunkBuffers;
  int32_t BufferCount = 0;
  int32_t ChunkCount = 0;
  std::vector<int32_t> ChunkMap;
  int32_t SpareBuffer = 0;  // -1 while a slot is empty (its buffer holds a chunk)
  std::vector<uint64_t> FreeStarts;
  std::vector<uint64_t> FreeLengths;
  uint64_t DeviceMemory = 0;
  int32_t GpuIndex = 0;
  int32_t MaxVramPercent = 97;
  std::atomic<int32_t> AccessCount{0};

  // Guards FreeStarts/FreeLengths against the main thread's totals; code
  // that edits the arrays directly (the defragmenter) holds it too.
  mutable std::mutex FreeLock;

 private:
  bool DiscoverDevice(uint64_t deviceType);
  int32_t FindBestFitLocked(uint64_t size) const;
  void TakeLocked(int32_t index, uint64_t size);
  void ReleaseLocked(uint64_t start, uint64_t length);

  ClApi& cl_;
  OsServices& os_;
  StoreView& view_;
};

}  // namespace orbelune
