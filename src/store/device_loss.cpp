// Telling a lost device, refusing requests while it is lost, and making it
// again (see vram_store.h).
#include <algorithm>
#include <mutex>
#include <string>

#include "store/vram_store.h"

namespace orbelune {

namespace {

// The codes a runtime answers once its device or context is gone: no retry
// of the same objects can succeed.
const char* LossCodeName(int32_t code) {
  switch (code) {
    case kClOutOfResources:
      return "out of resources";
    case kClDeviceNotAvailable:
      return "device not available";
    case kClInvalidContext:
      return "invalid context";
    case kClInvalidCommandQueue:
      return "invalid command queue";
    default:
      // Null tells Failed that the code alone proves nothing, so it goes on to the run of failures
      // and the canary.
      return nullptr;
  }
}

// The multiplier is odd, so 256 neighbouring bytes all differ: index 0 gives 11, and index 7 gives
// 270, cut to 14. ReadCanary recomputes the pattern, so no host copy has to be kept.
uint8_t CanaryByte(size_t i) {
  return static_cast<uint8_t>(i * 37 + 11);
}

}  // namespace

// Needs cacheLock_ held, because MarkLost changes LostRanges. The signs are tried in order: a code
// that names a loss, then a run of failures, then the canary. The caller gets the same I/O error
// whether or not the device ends up marked lost.
NTSTATUS VramStore::Failed(uint32_t report, int32_t code) {
  os_.PostStoreReport(report, code);
  if (DeviceIsLost()) return STATUS_IO_DEVICE_ERROR;
  if (const char* name = LossCodeName(code)) {
    MarkLost(std::string("the device answered ") + name + " (" + std::to_string(code) + ")", code);
  } else if (++failureRun_ >= kFailuresMeaningLoss) {
    MarkLost(std::to_string(failureRun_) + " requests failed in a row (last code " +
                 std::to_string(code) + ")",
             code);
  } else {
    bool intact = true;
    // A canary that cannot be read counts as one more failure, not a loss.
    if (ReadCanary(&intact) == kClSuccess && !intact)
      MarkLost("its memory was lost (the canary changed)", 0);
  }
  return STATUS_IO_DEVICE_ERROR;
}

// Takes the used ranges as the gaps between free extents and keeps the parts that lie in device
// chunks. With a capacity of 100 and free extents 20 to 30 and 60 to 100, the gaps are 0 to 20 and
// 30 to 60. Needs cacheLock_ held, and takes freeLock_ inside it.
void VramStore::MarkLost(const std::string& reason, int32_t code) {
  // The ranges files hold in chunks on the device: what the loss took.
  // Chunks in cache slots keep their bytes in host memory.
  std::vector<std::pair<uint64_t, uint64_t>> held;
  {
    std::lock_guard<std::mutex> lock(freeLock_);
    std::vector<std::pair<uint64_t, uint64_t>> free;
    for (size_t i = 0; i < freeStarts_.size(); ++i)
      free.emplace_back(freeStarts_[i], freeStarts_[i] + freeLengths_[i]);
    // The free list is unsorted, and the walk below finds gaps only in rising order.
    std::sort(free.begin(), free.end());
    uint64_t at = 0;
    auto add = [&](uint64_t from, uint64_t to) {
      // Cut at chunk boundaries, keeping the device-held pieces.
      while (from < to) {
        // The next chunk boundary after from, or to if that comes first. With a ChunkMask of
        // 0xFFF, 0x1800 gives 0x2000, and 0x2000 gives 0x3000.
        const uint64_t end = std::min(to, (from | ChunkMask) + 1);
        if (ChunkMap[from >> kChunkShift] >= 0) {
          if (!held.empty() && held.back().second == from) {
            held.back().second = end;
          } else {
            held.emplace_back(from, end);
          }
        }
        from = end;
      }
    };
    for (const auto& [start, end] : free) {
      if (start > at) add(at, start);
      at = std::max(at, end);
    }
    if (at < Capacity()) add(at, Capacity());
  }
  for (const auto& [start, end] : held) MarkRangeLostLocked(start, end - start);
  {
    std::lock_guard<std::mutex> lock(LossLock);
    lossReason_ = reason;
  }
  // Set after the ranges and the reason, so a thread that sees the flag through an acquire load
  // finds both in place.
  deviceLost_.store(true, std::memory_order_release);
  os_.PostStoreReport(kReportDeviceLost, code);
}

std::string VramStore::LossReason() const {
  std::lock_guard<std::mutex> lock(LossLock);
  return lossReason_;
}

bool VramStore::RangeLost(uint64_t start, uint64_t length) const {
  std::lock_guard<std::mutex> hold(cacheLock_);
  return RangeLostLocked(start, length);
}

// Needs cacheLock_ held. Ranges are half open, so touching is not overlapping: with 0 to 100 lost,
// 100 to 150 is clear and 99 to 150 is not.
bool VramStore::RangeLostLocked(uint64_t start, uint64_t length) const {
  const uint64_t end = start + length;
  for (const auto& [from, to] : LostRanges)
    if (from < end && start < to) return true;
  return false;
}

void VramStore::MarkRangeLost(uint64_t start, uint64_t length) {
  std::lock_guard<std::mutex> hold(cacheLock_);
  MarkRangeLostLocked(start, length);
}

void VramStore::MarkRangeLostLocked(uint64_t start, uint64_t length) {
  // An entry from 50 to 50 would pass the overlap test in RangeLostLocked and make 0 to 100 look
  // lost.
  if (length == 0) return;
  ForgetLostLocked(start, length);  // no overlaps, so a later release cuts cleanly
  LostRanges.emplace_back(start, start + length);
}

void VramStore::ForgetLost(uint64_t start, uint64_t length) {
  std::lock_guard<std::mutex> hold(cacheLock_);
  ForgetLostLocked(start, length);
}

void VramStore::ForgetLostLocked(uint64_t start, uint64_t length) {
  if (LostRanges.empty()) return;
  const uint64_t end = start + length;
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  for (const auto& [from, to] : LostRanges) {
    if (to <= start || end <= from) {
      kept.emplace_back(from, to);
      continue;
    }
    // A range cut in its middle leaves two pieces: forgetting 40 to 60 out of 0 to 100 keeps 0 to
    // 40 and 60 to 100.
    if (from < start) kept.emplace_back(from, start);
    if (end < to) kept.emplace_back(end, to);
  }
  LostRanges = std::move(kept);
}

// A failure leaves CanaryBuffer null, which ReadCanary passes as intact but RecreateDevice treats
// as a failed attempt.
void VramStore::MakeCanary() {
  int32_t err = kClSuccess;
  CanaryBuffer = cl_.CreateBuffer(StoreContext, kClMemReadWrite, kCanaryBytes, &err);
  if (CanaryBuffer != nullptr && err != kClSuccess) {
    cl_.ReleaseMemObject(CanaryBuffer);
    CanaryBuffer = nullptr;
  }
  if (CanaryBuffer == nullptr) return;
  uint8_t pattern[kCanaryBytes];
  for (size_t i = 0; i < kCanaryBytes; ++i) pattern[i] = CanaryByte(i);
  if (cl_.EnqueueWriteBuffer(StoreQueue, CanaryBuffer, 0, kCanaryBytes, pattern) != kClSuccess) {
    cl_.ReleaseMemObject(CanaryBuffer);
    CanaryBuffer = nullptr;
  }
}

// The answer in intact means something only when the result is kClSuccess; a failed read leaves it
// true.
int32_t VramStore::ReadCanary(bool* intact) {
  *intact = true;
  if (CanaryBuffer == nullptr) return kClSuccess;
  uint8_t got[kCanaryBytes];
  const int32_t code = cl_.EnqueueReadBuffer(StoreQueue, CanaryBuffer, 0, kCanaryBytes, got);
  if (code != kClSuccess) return code;
  for (size_t i = 0; i < kCanaryBytes && *intact; ++i) *intact = got[i] == CanaryByte(i);
  return kClSuccess;
}

NTSTATUS VramStore::CheckDevice() {
  std::lock_guard<std::mutex> hold(cacheLock_);
  if (DeviceIsLost()) return STATUS_IO_DEVICE_ERROR;
  if (StoreQueue == nullptr) return STATUS_SUCCESS;  // never set up
  bool intact = true;
  const int32_t code = ReadCanary(&intact);
  if (code != kClSuccess) return Failed(kReportFetchFailed, code);
  if (!intact) {
    MarkLost("its memory was lost (the canary changed)", 0);
    return STATUS_IO_DEVICE_ERROR;
  }
  return STATUS_SUCCESS;
}

bool VramStore::RecreateDevice() {
  std::lock_guard<std::mutex> hold(cacheLock_);
  if (!DeviceIsLost()) return true;
  // The buffers the chunk map names; slots and the map itself stay.
  const int32_t buffers = ChunkCount - SlotCount + 1;
  const bool map = BuffersMapped();
  // A lost runtime may refuse the releases; the objects are gone either way.
  ReleaseDeviceObjects();
  int32_t err = kClSuccess;
  StoreContext = cl_.CreateContext(StoreDevice, &err);
  if (StoreContext == nullptr) return false;
  StoreQueue = cl_.CreateCommandQueue(StoreContext, StoreDevice, 0, &err);
  bool made = StoreQueue != nullptr;
  while (made && BufferCount < buffers) made = AddChunkBuffer(map);
  if (made) MakeCanary();
  // A half-made device is taken down whole and the lost flag stays set, so a later call starts
  // over.
  if (!made || CanaryBuffer == nullptr) {
    ReleaseDeviceObjects();
    return false;
  }
  if (map) MapBuffers();
  // Old failures must not count against the new objects. LostRanges is left alone: the new buffers
  // do not hold the old bytes, so those ranges stay lost until they are forgotten.
  failureRun_ = 0;
  deviceLost_.store(false, std::memory_order_release);
  return true;
}

}  // namespace orbelune
