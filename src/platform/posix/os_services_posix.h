// Operating-system services on Linux and other POSIX systems.
//
// Threads: PostStoreReport is called on the callbacks' threads (any of
// them, at once) and queues into a locked mailbox; DrainReports empties it on
// the main thread. The rest keeps no state.
#pragma once

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/os_services.h"

namespace orbelune {

class PosixOsServices : public OsServices {
 public:
  uint64_t TickCount64() override;
  uint64_t SystemTimeAsFileTime() override;
  // Linux has no privilege to ask for: huge pages are tried per slot.
  bool EnableLockMemoryPrivilege() override { return true; }
  void* AllocSlot(size_t bytes, bool large_pages) override;
  void FreeSlot(void* block, size_t bytes) override;
  // Small blocks on the C heap, large ones mapped on their own (see
  // core/host_blocks.h); the mapped ones grow with mremap, moving pages
  // rather than bytes.
  void* ReallocHost(void* block, size_t oldBytes, size_t newBytes) override;
  void FreeHost(void* block, size_t bytes) override;
  uint64_t ResidentBytes() override;
  uint64_t ResidentBytesIn(const void* block, size_t bytes) override;
  uint64_t PhysicalMemoryBytes() override;
  uint32_t ProcessorCount() override;
  void Sleep(uint32_t ms) override;
  void PostStoreReport(uint32_t wparam, int32_t code) override;

  // Takes every queued (wparam, code) report, oldest first.
  std::vector<std::pair<uint32_t, int32_t>> DrainReports();

 private:
  // A bound on queued reports: a broken device could report on every lookup,
  // and the panel only needs the latest few.
  static constexpr size_t kMaxQueued = 256;
  std::mutex lock_;
  std::deque<std::pair<uint32_t, int32_t>> reports_;
};

}  // namespace orbelune
