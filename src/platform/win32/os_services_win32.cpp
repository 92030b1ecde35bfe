#include "platform/win32/os_services_win32.h"

#include <windows.h>
// After windows.h; version 2 names the kernel32 entry points, so no psapi.dll.
#define PSAPI_VERSION 2
#include <psapi.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "core/host_blocks.h"

namespace orbelune {

uint64_t Win32OsServices::TickCount64() {
  return GetTickCount64();
}

// The precise clock (Windows 8 and later): file times must tell apart
// writes a few milliseconds apart, which the plain one (a tick of about
// 15.6 ms) cannot.
uint64_t Win32OsServices::SystemTimeAsFileTime() {
  ::FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Large pages need SeLockMemoryPrivilege enabled in the token. A user who
// lacks it is told apart by AdjustTokenPrivileges succeeding with
// ERROR_NOT_ALL_ASSIGNED, hence the checks of GetLastError.
bool Win32OsServices::EnableLockMemoryPrivilege() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, FALSE, &token)) {
    if (!ImpersonateSelf(SecurityImpersonation) ||
        !OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, FALSE,
                         &token)) {
      return false;
    }
  }
  bool enabled = false;
  LUID luid;
  if (LookupPrivilegeValueA(nullptr, "SeLockMemoryPrivilege", &luid)) {
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Luid = luid;
    wanted.Privileges[0].Attributes = 0;
    TOKEN_PRIVILEGES previous{};
    DWORD previous_length = 0;
    AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(TOKEN_PRIVILEGES), &previous,
                          &previous_length);
    if (GetLastError() == ERROR_SUCCESS) {
      previous.PrivilegeCount = 1;
      previous.Privileges[0].Luid = luid;
      previous.Privileges[0].Attributes |= SE_PRIVILEGE_ENABLED;
      AdjustTokenPrivileges(token, FALSE, &previous, previous_length, nullptr, nullptr);
      enabled = GetLastError() == ERROR_SUCCESS;
    }
  }
  // The handle is closed on every path, not only on success.
  CloseHandle(token);
  return enabled;
}

void* Win32OsServices::AllocSlot(size_t bytes, bool large_pages) {
  if (large_pages) {
    // A large-page block must be a whole number of large pages.
    const size_t page = GetLargePageMinimum();
    if (page != 0) {
      const size_t rounded = (bytes + page - 1) / page * page;
      void* block = VirtualAlloc(nullptr, rounded, MEM_COMMIT | MEM_RESERVE | MEM_LARGE_PAGES,
                                 PAGE_READWRITE);
      if (block != nullptr) return block;
    }
  }
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void Win32OsServices::FreeSlot(void* block, size_t) {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

namespace {

size_t PageBytes() {
  static const size_t page = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize != 0 ? static_cast<size_t>(info.dwPageSize) : size_t{4096};
  }();
  return page;
}

size_t RoundToPages(size_t bytes) {
  return WholePages(bytes, PageBytes());
}

// Mapped host blocks: HostReservation(size) of address space reserved, the
// block's own pages committed. Growth commits in place up to the
// reservation; a shrink decommits, so the memory goes back at once; only a
// change of reservation copies the bytes.
struct HostMapping {
  void* Map(size_t bytes) {
    void* block = VirtualAlloc(nullptr, HostReservation(bytes), MEM_RESERVE, PAGE_READWRITE);
    if (block == nullptr) return nullptr;
    if (VirtualAlloc(block, RoundToPages(bytes), MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      VirtualFree(block, 0, MEM_RELEASE);
      return nullptr;
    }
    return block;
  }

  void* Remap(void* block, size_t oldBytes, size_t newBytes) {
    if (HostReservation(newBytes) != HostReservation(oldBytes)) {
      void* moved = Map(newBytes);
      if (moved == nullptr) return nullptr;
      std::memcpy(moved, block, std::min(oldBytes, newBytes));
      Unmap(block, oldBytes);
      return moved;
    }
    const size_t held = RoundToPages(oldBytes);
    const size_t keep = RoundToPages(newBytes);
    auto* base = static_cast<char*>(block);
    if (keep > held &&
        VirtualAlloc(base + held, keep - held, MEM_COMMIT, PAGE_READWRITE) == nullptr)
      return nullptr;
    if (keep < held) VirtualFree(base + keep, held - keep, MEM_DECOMMIT);
    return block;
  }

  void Unmap(void* block, size_t) { VirtualFree(block, 0, MEM_RELEASE); }
};

}  // namespace

void* Win32OsServices::ReallocHost(void* block, size_t oldBytes, size_t newBytes) {
  HostMapping mapping;
  return ResizeHostBlock(mapping, block, oldBytes, newBytes);
}

void Win32OsServices::FreeHost(void* block, size_t bytes) {
  HostMapping mapping;
  FreeHostBlock(mapping, block, bytes);
}

uint64_t Win32OsServices::ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

uint64_t Win32OsServices::PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

uint32_t Win32OsServices::ProcessorCount() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<uint32_t>(info.dwNumberOfProcessors) : 1u;
}

uint64_t Win32OsServices::ResidentBytesIn(const void* block, size_t bytes) {
  if (block == nullptr || bytes == 0) return 0;
  const size_t page = PageBytes();
  const PageRun run = PagesHolding(block, bytes, page);
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages;
  try {
    pages.resize(run.count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (size_t i = 0; i < run.count; ++i)
    pages[i].VirtualAddress = reinterpret_cast<void*>(run.first + i * page);
  if (!QueryWorkingSetEx(GetCurrentProcess(), pages.data(),
                         static_cast<DWORD>(pages.size() * sizeof(pages[0])))) {
    return 0;
  }
  uint64_t resident = 0;
  for (const auto& entry : pages) resident += entry.VirtualAttributes.Valid;
  return resident * page;
}

void Win32OsServices::Sleep(uint32_t ms) {
  ::Sleep(ms);
}

void Win32OsServices::PostStoreReport(uint32_t wparam, int32_t code) {
  // lParam carries the code sign-extended, so the panel reads it back negative.
  PostMessageA(static_cast<HWND>(report_window_.load()), WM_APP, wparam, static_cast<LPARAM>(code));
}

}  // namespace orbelune
