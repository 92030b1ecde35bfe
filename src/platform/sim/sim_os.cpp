#include "platform/sim/sim_os.h"

#include <cstdlib>

namespace orbelune {

uint64_t SimOs::TickCount64() {
  return AutoAdvance ? Tick++ : Tick;
}

void* SimOs::AllocSlot(size_t bytes, bool large_pages) {
  Allocations.push_back({bytes, large_pages});
  if (large_pages && !LargePagesGranted) return nullptr;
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

void* SimOs::ReallocHost(void* block, size_t bytes) {
  if (HostAllocsToRefuse != 0) {
    if (HostAllocsToRefuse > 0) --HostAllocsToRefuse;
    return nullptr;
  }
  return std::realloc(block, bytes);
}

void SimOs::Sleep(uint32_t ms) {
  Sleeps.push_back(ms);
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
