// The Win32 OS services on the real system (under Wine in CI).
#include "platform/win32/os_services_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <iterator>

#include "../support/host_block_steps.h"

namespace orbelune {
namespace {

TEST(Win32OsServices, ClockAndSystemTimeMove) {
  Win32OsServices os;
  const uint64_t tick = os.TickCount64();
  const uint64_t now = os.SystemTimeAsFileTime();
  os.Sleep(20);
  EXPECT_GE(os.TickCount64(), tick + 10);
  EXPECT_GT(os.SystemTimeAsFileTime(), now);
  // File times tell apart requests a few milliseconds apart.
  const uint64_t before = os.SystemTimeAsFileTime();
  os.Sleep(2);
  EXPECT_GT(os.SystemTimeAsFileTime(), before);
  // 2020-01-01 as a FILETIME: the clock is a real date, not an uptime.
  EXPECT_GT(now, 132223104000000000ull);
}

TEST(Win32OsServices, SlotsAreZeroedWritableAndFreed) {
  Win32OsServices os;
  os.EnableLockMemoryPrivilege();  // either answer is fine; slots must come anyway
  for (bool large : {false, true}) {
    const size_t bytes = 32u << 20;
    auto* slot = static_cast<unsigned char*>(os.AllocSlot(bytes, large));
    ASSERT_NE(slot, nullptr) << large;
    EXPECT_EQ(slot[0], 0);
    EXPECT_EQ(slot[bytes - 1], 0);
    std::memset(slot, 0xA5, bytes);
    EXPECT_EQ(slot[bytes - 1], 0xA5);
    os.FreeSlot(slot, bytes);
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(slot, &info, sizeof(info));
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
  }
}

DWORD StateAt(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(address, &info, sizeof(info));
  return info.State;
}

// A shrink decommits what a host block no longer holds, and a freed block
// leaves the address space.
TEST(Win32OsServices, HostBlocksKeepTheirBytesAndGiveMemoryBack) {
  Win32OsServices os;
  void* block = test::WalkHostBlock(os, [](uint8_t* bytes, size_t from, size_t to) {
    if (from == 24 * test::kStepMiB && to == 17 * test::kStepMiB) {
      EXPECT_EQ(StateAt(bytes + to + 4096), static_cast<DWORD>(MEM_RESERVE));
    }
  });
  os.FreeHost(block, test::kHostBlockSteps[std::size(test::kHostBlockSteps) - 1]);
  EXPECT_EQ(StateAt(block), static_cast<DWORD>(MEM_FREE));
  EXPECT_GT(os.ResidentBytes(), 0u);
}

TEST(Win32OsServices, ReportsArePostedToThePanelWindowWithTheirSign) {
  Win32OsServices os;
  HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  os.SetReportWindow(window);
  os.PostStoreReport(6, -5);
  os.PostStoreReport(7, -36);
  MSG message;
  ASSERT_TRUE(PeekMessageA(&message, window, WM_APP, WM_APP, PM_REMOVE));
  EXPECT_EQ(message.wParam, 6u);
  EXPECT_EQ(message.lParam, -5);
  ASSERT_TRUE(PeekMessageA(&message, window, WM_APP, WM_APP, PM_REMOVE));
  EXPECT_EQ(message.wParam, 7u);
  EXPECT_EQ(message.lParam, -36);
  DestroyWindow(window);
}

}  // namespace
}  // namespace orbelune
