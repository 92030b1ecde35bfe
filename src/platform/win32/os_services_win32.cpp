#include "platform/win32/os_services_win32.h"

#include <windows.h>

#include <cstdlib>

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

void* Win32OsServices::ReallocHost(void* block, size_t bytes) {
  return std::realloc(block, bytes);
}

void Win32OsServices::Sleep(uint32_t ms) {
  ::Sleep(ms);
}

void Win32OsServices::PostStoreReport(uint32_t wparam, int32_t code) {
  // lParam carries the code sign-extended, so the panel reads it back negative.
  PostMessageA(static_cast<HWND>(report_window_.load()), WM_APP, wparam, static_cast<LPARAM>(code));
}

}  // namespace orbelune
