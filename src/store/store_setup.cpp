// Choosing the device, sizing the store, and giving it all back.
#include <climits>
#include <cstring>
#include <string>

#include "store/vram_store.h"

namespace orbelune {

namespace {

constexpr uint32_t kMaxPlatforms = 128;
constexpr size_t kNameBytes = 1024;

// The share of the device's memory the buffers may use, computed wide so that
// a huge reported size cannot overflow; saturates instead of wrapping.
uint64_t BufferBudget(uint64_t deviceMemory, int32_t percent) {
  if (percent <= 0) return 0;
  unsigned __int128 wide = static_cast<unsigned __int128>(deviceMemory) * percent / 100;
  return wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wide);
}

std::string Mebibytes(uint64_t bytes) {
  return std::to_string(bytes / 1048576) + "MB";
}

}  // namespace

VramStore::VramStore(ClApi& cl, OsServices& os, StoreView& view) : cl_(cl), os_(os), view_(view) {}

VramStore::~VramStore() {
  ReleaseDeviceObjects();
  FreeCacheSlots();
}

SetupResult VramStore::SetUpStore(const StoreOptions& options) {
  // Set-up runs once; should it run again, nothing of the first may leak.
  ReleaseDeviceObjects();
  FreeCacheSlots();
  SlotCount = SlotCountFor(options.BigBuffer);
  StoreQueue = nullptr;
  StoreContext = nullptr;
  StoreDevice = nullptr;
  GpuIndex = options.GpuIndex;

  // Cache slots: large pages when the system lets us, slot by slot.
  const bool large = os_.EnableLockMemoryPrivilege();
  for (int i = 0; i < SlotCount; ++i) {
    void* block = large ? os_.AllocSlot(ChunkSize, true) : nullptr;
    if (block == nullptr) block = os_.AllocSlot(ChunkSize, false);
    if (block == nullptr) {
      view_.ShowMessage("Not enough memeory to run this program!");
      FreeCacheSlots();
      return SetupResult::kNoSlotMemory;
    }
    SlotBuffers[i] = block;
  }

  const int64_t now = static_cast<int64_t>(os_.TickCount64());
  for (int i = 0; i < SlotCount; ++i) {
    SlotStamp[i] = now;
    SlotUse[i] = 0;
  }
  UseClock = 0;

  if (!DiscoverDevice(options.AnyDeviceType ? kClDeviceTypeAll : kClDeviceTypeGpu)) {
    view_.ShowMessage("No dedicated GPU found!");
    FreeCacheSlots();
    return SetupResult::kNoGpu;
  }

  int32_t err = kClSuccess;
  StoreContext = cl_.CreateContext(StoreDevice, &err);
  if (StoreContext == nullptr) {
    view_.ShowMessage("Failed creating compute context");
    FreeCacheSlots();
    return SetupResult::kNoContext;
  }
  StoreQueue = cl_.CreateCommandQueue(StoreContext, StoreDevice, 0, &err);
  if (StoreQueue == nullptr) {
    view_.ShowMessage("Failed creating command queue");
    ReleaseDeviceObjects();
    FreeCacheSlots();
    return SetupResult::kNoQueue;
  }

  // Buffer k (from 1) is made only while the budget strictly exceeds
  // k chunks. The cap and the int32 chunk count bound the loop as well.
  MaxVramPercent = options.MaxVramPercent;
  uint64_t budget = BufferBudget(DeviceMemory, MaxVramPercent);
  HeldToSharedMemoryLimit = DeviceSharesHostMemory && !options.PercentChosen &&
                            options.MaxDeviceBytes == 0 && options.SharedMemoryLimit != 0 &&
                            options.SharedMemoryLimit < budget;
  if (HeldToSharedMemoryLimit) budget = options.SharedMemoryLimit;
  uint64_t capBuffers = options.MaxDeviceBytes ? options.MaxDeviceBytes / ChunkSize : UINT64_MAX;
  const uint64_t countLimit = static_cast<uint64_t>(INT32_MAX - SlotCount);
  if (capBuffers > countLimit) capBuffers = countLimit;
  ChunkBuffers.clear();
  BufferCount = 0;
  uint64_t total = ChunkSize;
  // Buffers to be mapped for good are asked for in host-reachable memory,
  // which a shared-memory device maps without a copy.
  const bool map = options.MapSharedMemory && DeviceSharesHostMemory;
  while (budget > total && static_cast<uint64_t>(BufferCount) < capBuffers && AddChunkBuffer(map))
    total += ChunkSize;
  MakeCanary();
  if (map) MapBuffers();

  ChunkCount = BufferCount + SlotCount - 1;
  ChunkMap.clear();
  for (int32_t i = 0; i < SlotCount; ++i) ChunkMap.push_back(~i);
  SpareBuffer = 0;
  for (int32_t i = 1; i < BufferCount; ++i) ChunkMap.push_back(i);
  for (int32_t i = 0; i < SlotCount; ++i) SlotChunk[i] = i;
  TrafficClock = 0;
  LostRanges.clear();
  failureRun_ = 0;
  deviceLost_.store(false, std::memory_order_release);
  ReusedBytes.assign(ChunkMap.size(), 0);
  PageStamps.clear();
  PageStamps.resize(ChunkMap.size());

  std::lock_guard<std::mutex> lock(freeLock_);
  freeStarts_.assign(1, 0);
  freeLengths_.assign(1, Capacity());
  return SetupResult::kOk;
}

bool VramStore::DiscoverDevice(uint64_t deviceType) {
  ClPlatform platforms[kMaxPlatforms] = {};
  uint32_t count = 0;
  if (cl_.GetPlatformIDs(0, nullptr, &count) != kClSuccess) return false;
  if (count > kMaxPlatforms) count = kMaxPlatforms;
  if (cl_.GetPlatformIDs(count, platforms, nullptr) != kClSuccess) return false;

  // The name buffer is terminated by us as well: the runtime's answer is
  // trusted for nothing beyond its 1024 bytes.
  auto platformName = [&](ClPlatform platform, std::string* name) {
    char buffer[kNameBytes + 1] = {};
    if (cl_.GetPlatformInfo(platform, kClPlatformName, kNameBytes, buffer, nullptr) != kClSuccess)
      return false;
    *name = buffer;
    return true;
  };
  auto firstDevice = [&](ClPlatform platform, uint64_t* memory) {
    uint32_t devices = 0;
    if (cl_.GetDeviceIDs(platform, deviceType, 0, nullptr, &devices) != kClSuccess || devices == 0)
      return false;
    if (cl_.GetDeviceIDs(platform, deviceType, 1, &StoreDevice, nullptr) != kClSuccess)
      return false;
    return cl_.GetDeviceInfo(StoreDevice, kClDeviceGlobalMemSize, sizeof *memory, memory,
                             nullptr) == kClSuccess;
  };

  // Whether the chosen device's memory is the host's; false when it cannot
  // tell, which counts as shared (no dedicated memory known).
  auto sharesMemory = [&](bool* shares) {
    uint32_t unified = 0;
    if (cl_.GetDeviceInfo(StoreDevice, kClDeviceHostUnifiedMemory, sizeof unified, &unified,
                          nullptr) != kClSuccess)
      return false;
    *shares = (unified & 1) != 0;
    return true;
  };

  for (uint32_t i = 0; i < count; ++i) {
    uint64_t memory = 0;
    if (!firstDevice(platforms[i], &memory)) continue;
    bool shares = true;
    if (sharesMemory(&shares) && !shares) {
      DeviceMemory = memory;
      DeviceSharesHostMemory = false;
      GpuIndex = static_cast<int32_t>(i);
      std::string name;
      if (platformName(platforms[i], &name)) view_.SetDeviceLabel(name + " " + Mebibytes(memory));
      break;
    }
    if (i + 1 < count) continue;
    // Last platform and still nothing dedicated: settle for platform 0.
    if (!firstDevice(platforms[0], &memory)) break;
    DeviceMemory = memory;
    DeviceSharesHostMemory = true;
    GpuIndex = 0;
    std::string name;
    if (platformName(platforms[0], &name))
      view_.SetDeviceLabel("No dedicated VRAM detected on GPU: " + name + " " + Mebibytes(memory));
    break;
  }
  return true;
}

bool VramStore::AddChunkBuffer(bool map) {
  int32_t err = kClSuccess;
  const uint64_t flags = map ? kClMemReadWrite | kClMemAllocHostPtr : kClMemReadWrite;
  ClBuffer buffer = cl_.CreateBuffer(StoreContext, flags, ChunkSize, &err);
  if (buffer == nullptr || err != kClSuccess) {
    if (buffer != nullptr) cl_.ReleaseMemObject(buffer);
    return false;
  }
  ChunkBuffers.push_back(buffer);
  ++BufferCount;
  return true;
}

void VramStore::MapBuffers() {
  BufferBytes.clear();
  for (int32_t i = 0; i < BufferCount; ++i) {
    int32_t err = kClSuccess;
    void* at = cl_.EnqueueMapBuffer(StoreQueue, ChunkBuffers[i], 0, ChunkSize, &err);
    if (at != nullptr) BufferBytes.push_back(static_cast<uint8_t*>(at));
    if (at == nullptr || err != kClSuccess) {
      // Device commands then, and none may meet a mapped buffer.
      UnmapBuffers();
      return;
    }
  }
}

void VramStore::UnmapBuffers() {
  for (size_t i = BufferBytes.size(); i-- > 0;)
    cl_.EnqueueUnmapMemObject(StoreQueue, ChunkBuffers[i], BufferBytes[i]);
  BufferBytes.clear();
}

void VramStore::ReleaseDeviceObjects() {
  if (StoreQueue != nullptr) {
    UnmapBuffers();
    if (CanaryBuffer != nullptr) cl_.ReleaseMemObject(CanaryBuffer);
    CanaryBuffer = nullptr;
    for (int32_t i = BufferCount - 1; i >= 0; --i) cl_.ReleaseMemObject(ChunkBuffers[i]);
    ChunkBuffers.clear();
    BufferCount = 0;
    cl_.ReleaseCommandQueue(StoreQueue);
    StoreQueue = nullptr;
  }
  if (StoreContext != nullptr) {
    cl_.ReleaseContext(StoreContext);
    StoreContext = nullptr;
  }
}

// Slots are cleared as they go back so that a second call, or the
// destructor after a failed set-up, frees nothing twice.
void VramStore::FreeCacheSlots() {
  for (int i = 0; i < kMaxSlots; ++i) {
    if (SlotBuffers[i] != nullptr) os_.FreeSlot(SlotBuffers[i], ChunkSize);
    SlotBuffers[i] = nullptr;
  }
}

}  // namespace orbelune
