// OsServices on Windows: tick count, system time, the lock-pages privilege,
// cache slots and large host blocks from VirtualAlloc, the working set, and the
// store's reports posted to the panel.
#pragma once

#include <atomic>

#include "core/os_services.h"

namespace orbelune {

class Win32OsServices final : public OsServices {
 public:
  uint64_t TickCount64() override;
  uint64_t SystemTimeAsFileTime() override;
  bool EnableLockMemoryPrivilege() override;
  void* AllocSlot(size_t bytes, bool large_pages) override;
  void FreeSlot(void* block, size_t bytes) override;
  // Small blocks on the C heap, large ones reserved and committed on their
  // own (see core/host_blocks.h).
  void* ReallocHost(void* block, size_t oldBytes, size_t newBytes) override;
  void FreeHost(void* block, size_t bytes) override;
  // The working set, and the part of a block in it.
  uint64_t ResidentBytes() override;
  uint64_t ResidentBytesIn(const void* block, size_t bytes) override;
  uint64_t PhysicalMemoryBytes() override;
  uint32_t ProcessorCount() override;
  void Sleep(uint32_t ms) override;
  void PostStoreReport(uint32_t wparam, int32_t code) override;

  // The panel's window (an HWND); set by the main thread once the window
  // exists, read by a callback's thread when the store reports a failure.
  void SetReportWindow(void* hwnd) { report_window_.store(hwnd); }

 private:
  std::atomic<void*> report_window_{nullptr};
};

}  // namespace orbelune
