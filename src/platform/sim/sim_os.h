// Simulated operating-system services: a clock the test sets, slot and host
// memory that can be refused, and a record of every report and pause.
//
// Threads: a test drives it from one thread, or through callbacks on several
// at once: then the clock is only read (or advanced under the store's cache
// lock), and host blocks and the report record are locked.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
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
  // The host blocks held now, by the sizes the tree gave, and the misuses: a
  // realloc or free of a block not held, or under another size (refused).
  struct HostHeld {
    size_t blocks;
    uint64_t bytes;
    uint64_t misuses;
  };
  HostHeld HostBlocks() const;
  // What ResidentBytes answers; every block counts as resident.
  uint64_t Resident = 0;
  // What PhysicalMemoryBytes answers; 0: the system cannot tell.
  uint64_t PhysicalMemory = 0;
  // What ProcessorCount answers.
  uint32_t Processors = 4;

  std::vector<uint32_t> Sleeps;

  std::vector<std::pair<uint32_t, int32_t>> Reports() const;
  void ClearReports();

  uint64_t TickCount64() override;
  uint64_t SystemTimeAsFileTime() override { return FileTime; }
  bool EnableLockMemoryPrivilege() override { return PrivilegeGranted; }
  void* AllocSlot(size_t bytes, bool large_pages) override;
  void FreeSlot(void* block, size_t bytes) override;
  void* ReallocHost(void* block, size_t oldBytes, size_t newBytes) override;
  void FreeHost(void* block, size_t bytes) override;
  uint64_t ResidentBytes() override { return Resident; }
  uint64_t ResidentBytesIn(const void*, size_t bytes) override { return bytes; }
  uint64_t PhysicalMemoryBytes() override { return PhysicalMemory; }
  uint32_t ProcessorCount() override { return Processors; }
  void Sleep(uint32_t ms) override;
  void PostStoreReport(uint32_t wparam, int32_t code) override;

 private:
  bool Holds(void* block, size_t bytes);  // under hostLock_
  size_t live_ = 0;
  // Host blocks: changed by whichever thread runs the tree, read by the test.
  mutable std::mutex hostLock_;
  std::unordered_map<void*, size_t> hostBlocks_;
  uint64_t hostBytes_ = 0;
  uint64_t hostMisuses_ = 0;
  mutable std::mutex reportLock_;
  std::vector<std::pair<uint32_t, int32_t>> reports_;
};

}  // namespace orbelune
