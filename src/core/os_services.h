// Operating-system services the core needs, behind one seam so that tests can
// drive the clock and read the panel's mailbox. Real implementations live in
// platform/posix and platform/win32; the simulated one in platform/sim.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orbelune {

// wParam values of the store's failure report to the panel.
inline constexpr uint32_t kReportWriteBackFailed = 6;
inline constexpr uint32_t kReportFetchFailed = 7;

class OsServices {
 public:
  virtual ~OsServices() = default;

  // Milliseconds since system start, never decreasing.
  virtual uint64_t TickCount64() = 0;
  // Current system time as a FILETIME (100 ns units since 1601-01-01 UTC).
  virtual uint64_t SystemTimeAsFileTime() = 0;

  // Enables the lock-pages privilege where the system has one.
  virtual bool EnableLockMemoryPrivilege() = 0;
  // A zero-filled block straight from virtual memory; large pages when asked
  // and granted. Null when the memory cannot be had.
  virtual void* AllocSlot(size_t bytes, bool large_pages) = 0;
  virtual void FreeSlot(void* block, size_t bytes) = 0;

  virtual void Sleep(uint32_t ms) = 0;

  // Queues a report for the panel's window (WM_APP, wParam, lParam); called on
  // the dispatch thread, handled later on the main thread. Never blocks.
  virtual void PostStoreReport(uint32_t wparam, int32_t code) = 0;
};

}  // namespace orbelune
