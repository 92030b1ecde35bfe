// The driver binding through the real Windows loader and a dokan2.dll built
// for the tests: the all-or-nothing load, and a whole session that the
// library drives through the callback table from its own thread.
#include <chrono>
#include <thread>

#include "tests/win32/win_rig.h"

namespace orbelune::test {
namespace {

using FakeReport = int (*)(char*, int, char*, int);

struct Report {
  int sessions = 0;
  std::string calls;
  std::string faults;
};

Win32LibraryLoader system_loader;

Report ReadReport(void* module) {
  auto report = reinterpret_cast<FakeReport>(system_loader.Symbol(module, "FakeDokanReport"));
  Report r;
  if (report == nullptr) return r;
  char calls[256] = {};
  char faults[4096] = {};
  r.sessions = report(calls, sizeof(calls), faults, sizeof(faults));
  r.calls = calls;
  r.faults = faults;
  return r;
}

Report WaitForSessions(void* module, int sessions) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Report r = ReadReport(module);
  while (r.sessions < sessions && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = ReadReport(module);
  }
  return r;
}

TEST(DriverLibrary, SessionThroughTheCallbacksMountCyclesAndShutdown) {
  const std::string library = WindowsPath(ORBELUNE_FAKE_DOKAN);
  // Held by the test as well, so the report outlives the program's unload.
  void* keep = system_loader.Load(library.c_str());
  ASSERT_NE(keep, nullptr) << library;
  SimSettings settings;
  Win32LibraryLoader loader;
  WinRig rig(settings, loader);
  rig.options.DriverLibraryName = library;
  TFormVRAM& form = rig.Make();

  ASSERT_TRUE(form.FormCreate());
  EXPECT_TRUE(form.Binding.DriveMounted);
  Report first = WaitForSessions(keep, 1);
  EXPECT_EQ(first.sessions, 1);
  EXPECT_EQ(first.faults, "");

  form.ToggleMount();  // unmount
  form.ToggleMount();  // and mount again with the same records
  Report second = WaitForSessions(keep, 2);
  EXPECT_EQ(second.sessions, 2);
  EXPECT_EQ(second.faults, "");

  form.ButtonExitClick();
  form.FormDestroy();
  EXPECT_FALSE(form.Binding.DriverReady);
  const Report last = ReadReport(keep);
  // Init, then per mount: create, remove, close handle; shutdown at the end.
  EXPECT_EQ(last.calls, "ICRHCRHS");
  EXPECT_EQ(last.faults, "");
  EXPECT_TRUE(rig.view.Messages.empty());
  system_loader.Free(keep);
}

TEST(DriverLibrary, LibraryWithoutOneNameIsRefusedAndUnloaded) {
  const std::string library = WindowsPath(ORBELUNE_FAKE_DOKAN_INCOMPLETE);
  SimSettings settings;
  Win32LibraryLoader loader;
  WinRig rig(settings, loader);
  rig.options.DriverLibraryName = library;
  TFormVRAM& form = rig.Make();

  ASSERT_TRUE(form.FormCreate());  // the program goes on without a drive
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>{"Please install Dokan version 2.3.1"});
  EXPECT_FALSE(form.Binding.DriverReady);
  EXPECT_EQ(form.Binding.DriverLibrary, nullptr);
  EXPECT_FALSE(ModuleLoaded(library));
  form.ToggleMount();  // does nothing without the library
  EXPECT_FALSE(form.Binding.DriveMounted);
  EXPECT_EQ(rig.view.Messages.size(), 1u);
  form.ButtonExitClick();
  form.FormDestroy();
}

TEST(DriverLibrary, NoLibraryAtAllIsTheSameAsAnIncompleteOne) {
  SimSettings settings;
  Win32LibraryLoader loader;
  WinRig rig(settings, loader);
  rig.options.DriverLibraryName = "orbelune-no-such-library.dll";
  TFormVRAM& form = rig.Make();
  ASSERT_TRUE(form.FormCreate());
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>{"Please install Dokan version 2.3.1"});
  form.ButtonExitClick();
  form.FormDestroy();
}

}  // namespace
}  // namespace orbelune::test
