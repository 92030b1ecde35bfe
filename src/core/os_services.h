// Every platform service the core uses, in one place, so that tests can drive
// the clock, make memory run out and read the panel's mailbox: ticks and the
// system clock, cache-slot and host memory (and how much of it is resident),
// pauses, the store's reports to the panel, and loading libraries at run time
// (the driver library, the OpenCL runtime). Real implementations live in
// platform/posix and platform/win32; the simulated ones in platform/sim and
// the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orbelune {

// wParam values of the store's failure report to the panel.
inline constexpr uint32_t kReportWriteBackFailed = 6;
inline constexpr uint32_t kReportFetchFailed = 7;
// The device is lost (lParam: the OpenCL code that told, 0 for a changed
// canary); the store's LossReason says why.
inline constexpr uint32_t kReportDeviceLost = 8;

class OsServices {
 public:
  virtual ~OsServices() = default;

  // Milliseconds since system start, never decreasing.
  virtual uint64_t TickCount64() = 0;
  // Current system time as a FILETIME (100 ns units since 1601-01-01 UTC),
  // precise to 1 ms or better: item times are stamped from it on every
  // request, so a read must stay cheap (a few tens of nanoseconds).
  virtual uint64_t SystemTimeAsFileTime() = 0;

  // Enables the lock-pages privilege where the system has one.
  virtual bool EnableLockMemoryPrivilege() = 0;
  // A zero-filled block straight from virtual memory; large pages when asked
  // and granted. Null when the memory cannot be had.
  virtual void* AllocSlot(size_t bytes, bool large_pages) = 0;
  virtual void FreeSlot(void* block, size_t bytes) = 0;

  // Host blocks of files, each known by its exact size. ReallocHost keeps the
  // old bytes up to the smaller size and allocates when the block is null
  // (oldBytes 0); null when the memory cannot be had, the old block then
  // untouched. Never asked for 0 bytes: FreeHost gives a block back. Memory a
  // block no longer holds (freed, or shrunk away) goes back to the system, so
  // that files moved into the store or deleted leave the process as small as
  // it was.
  virtual void* ReallocHost(void* block, size_t oldBytes, size_t newBytes) = 0;
  virtual void FreeHost(void* block, size_t bytes) = 0;

  // The process's resident memory, and the resident part of one block of it
  // (a cache slot); 0 when the system cannot tell.
  virtual uint64_t ResidentBytes() = 0;
  virtual uint64_t ResidentBytesIn(const void* block, size_t bytes) = 0;
  // The machine's physical memory; 0 when the system cannot tell.
  virtual uint64_t PhysicalMemoryBytes() = 0;
  // The processors this process may run on; at least 1.
  virtual uint32_t ProcessorCount() = 0;

  virtual void Sleep(uint32_t ms) = 0;

  // Queues a report for the panel's window (WM_APP, wParam, lParam); called on
  // a callback's thread, handled later on the main thread. Never blocks.
  virtual void PostStoreReport(uint32_t wparam, int32_t code) = 0;
};

// Loads a shared library by file name at run time and finds its exported
// functions, so that a machine without it still runs the program.
class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // Null when the library cannot be loaded.
  virtual void* Load(const char* fileName) = 0;
  // Null when the module does not export the name.
  virtual void* Symbol(void* module, const char* name) = 0;
  virtual void Free(void* module) = 0;
};

}  // namespace orbelune
