// Simulated operating-system services: a clock the test sets, slot and host
// memory that can be refused, and a record of every report and pause.
//
// Threads: a test drives it from one thread; reports may also arrive from a
// dispatch thread, so the report record is locked.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/os_services.h"

namespace orbelune {

class SimOs : public OsServices {
 public:
  struct Alloc {
    size_t bytes;
    bool largePages;
  };

  // Clock.
  uint64_t Tick = 1000;
  uint64_t FileTime = 133000000000000000ULL;  // a day in 2022
  bool AutoAdvance = false;                   // each tick read adds 1 ms
  void Advance(uint64_t ms) { Tick += ms; }

  // Slots.
  bool PrivilegeGranted = true;
  bool LargePagesGranted = false;
  int64_t SlotsBeforeFailure = -1;  // allocations that succeed before all fail; -1: never
  std::vector<Alloc> Allocations;   // every request, granted or not
  size_t LiveSlots() const { return live_; }

  // Host memory: the next n reallocations fail; -1: every one.
  int64_t HostAllocsToRefuse = 0;

  std::vector<uint32_t> Sleeps;

  std::vector<std::pair<uint32_t, int32_t>> Reports() const;
  void ClearReports();

  uint64_t TickCount64() override;
  uint64_t SystemTimeAsFileTime() override { return FileTime; }
  bool EnableLockMemoryPrivilege() override { return PrivilegeGranted; }
  void* AllocSlot(size_t bytes, bool large_pages) override;
  void FreeSlot(void* block, size_t bytes) override;
  void* ReallocHost(void* block, size_t bytes) override;
  void Sleep(uint32_t ms) override;
  void PostStoreReport(uint32_t wparam, int32_t code) override;

 private:
  size_t live_ = 0;
  mutable std::mutex reportLock_;
  std::vector<std::pair<uint32_t, int32_t>> reports_;
};

}  // namespace orbelune
