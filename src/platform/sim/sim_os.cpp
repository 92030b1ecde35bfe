/*
 * Answers for the system from fields a test sets, and takes memory from the C heap once the
 * planned refusals are passed. Host blocks and reports each have their own mutex; the clock and
 * the slot counters have none. A host block is known by its address and last size, and both must
 * match to resize or free it.
 */
#include "platform/sim/sim_os.h"

#include <cstdlib>

namespace orbelune {

uint64_t SimOs::TickCount64() {
  return AutoAdvance ? Tick++ : Tick;
}

void* SimOs::AllocSlot(size_t bytes, bool large_pages) {
  Allocations.push_back({bytes, large_pages});
  if (large_pages && !LargePagesGranted) return nullptr;
  // Only a granted block lowers the count: 2 lets two requests through and refuses the third, and
  // a refused large-page request uses up nothing.
  if (SlotsBeforeFailure == 0) return nullptr;
  void* block = std::calloc(1, bytes);
  if (block == nullptr) return nullptr;
  if (SlotsBeforeFailure > 0) --SlotsBeforeFailure;
  ++live_;
  return block;
}

void SimOs::FreeSlot(void* block, size_t) {
  if (block == nullptr) return;
  std::free(block);
  --live_;
}

bool SimOs::Holds(void* block, size_t bytes) {
  const auto held = hostBlocks_.find(block);
  if (held != hostBlocks_.end() && held->second == bytes) return true;
  ++hostMisuses_;
  return false;
}

void* SimOs::ReallocHost(void* block, size_t oldBytes, size_t newBytes) {
  std::lock_guard<std::mutex> lock(hostLock_);
  // Checked before the planned refusals, so a misuse does not use one up.
  if (block != nullptr && !Holds(block, oldBytes)) return nullptr;
  if (HostAllocsToRefuse != 0) {
    if (HostAllocsToRefuse > 0) --HostAllocsToRefuse;
    return nullptr;
  }
  void* resized = std::realloc(block, newBytes);
  // A failed realloc leaves the old block alive, so its record must stay.
  if (resized == nullptr) return nullptr;
  if (block != nullptr) {
    hostBlocks_.erase(block);
    hostBytes_ -= oldBytes;
  }
  hostBlocks_.emplace(resized, newBytes);
  hostBytes_ += newBytes;
  return resized;
}

void SimOs::FreeHost(void* block, size_t bytes) {
  std::lock_guard<std::mutex> lock(hostLock_);
  if (block == nullptr || !Holds(block, bytes)) return;
  hostBlocks_.erase(block);
  hostBytes_ -= bytes;
  std::free(block);
}

SimOs::HostHeld SimOs::HostBlocks() const {
  std::lock_guard<std::mutex> lock(hostLock_);
  return {hostBlocks_.size(), hostBytes_, hostMisuses_};
}

void SimOs::Sleep(uint32_t ms) {
  Sleeps.push_back(ms);
  // Only the simulated clock moves; the thread does not wait.
  Tick += ms;
}

void SimOs::PostStoreReport(uint32_t wparam, int32_t code) {
  std::lock_guard<std::mutex> lock(reportLock_);
  reports_.emplace_back(wparam, code);
}

std::vector<std::pair<uint32_t, int32_t>> SimOs::Reports() const {
  std::lock_guard<std::mutex> lock(reportLock_);
  return reports_;
}

void SimOs::ClearReports() {
  std::lock_guard<std::mutex> lock(reportLock_);
  reports_.clear();
}

}  // namespace orbelune
