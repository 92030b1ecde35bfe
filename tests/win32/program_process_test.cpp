// The Windows program as real processes under the system: the single-
// instance rule, the panel's texts read from another process, the store's
// reports turning into the status line, and the exit. The program runs from
// a folder of its own with the test build of dokan2.dll beside it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "programs/windows/panel_layout.h"
#include "tests/win32/win_probe.h"

namespace orbelune::test {
namespace {

bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// WM_GETTEXT is carried across processes; GetWindowText would not ask.
std::string ControlText(HWND panel, PanelControl id) {
  wchar_t text[512] = {};
  DWORD_PTR ignored;
  SendMessageTimeoutW(GetDlgItem(panel, static_cast<int>(id)), WM_GETTEXT, 511,
                      reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &ignored);
  std::string narrow;
  for (const wchar_t* p = text; *p; ++p) narrow += static_cast<char>(*p);
  return narrow;
}

int CountPanels() {
  int count = 0;
  EnumWindows(
      [](HWND hwnd, LPARAM counter) -> BOOL {
        char name[64] = {};
        GetClassNameA(hwnd, name, sizeof(name));
        if (std::string(name) == kPanelClassName) ++*reinterpret_cast<int*>(counter);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count;
}

class ProgramProcess : public ::testing::Test {
 protected:
  // The program in a folder of its own, with this build of dokan2.dll.
  void Stage(const char* library, const char* folder) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    folder_ = std::string(temp) + folder;
    CreateDirectoryA(folder_.c_str(), nullptr);
    program_ = folder_ + "\\orbelune.exe";
    ASSERT_TRUE(CopyFileA(WindowsPath(ORBELUNE_PROGRAM).c_str(), program_.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(WindowsPath(library).c_str(), (folder_ + "\\dokan2.dll").c_str(), FALSE));
  }

  void SetUp() override {
    RawDeleteKeys();
    // Told before: hiding the panel shows no message box that would wait.
    RawWrite(false, "ToldAboutTray0", RawValue::Number(1));
    // No graphics card here: the CPU runtime holds a small store.
    SetEnvironmentVariableA("ORBELUNE_ANY_DEVICE", "1");
    SetEnvironmentVariableA("ORBELUNE_DEVICE_CAP_MB", "64");
  }
  void TearDown() override {
    for (PROCESS_INFORMATION* p : {&first_, &second_}) {
      if (p->hProcess == nullptr) continue;
      if (WaitForSingleObject(p->hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(p->hProcess, 9);
      WaitForSingleObject(p->hProcess, 5000);
      CloseHandle(p->hProcess);
      CloseHandle(p->hThread);
    }
    RawDeleteKeys();
  }

  bool Start(PROCESS_INFORMATION* process, const std::string& args = "") {
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    std::string command = "\"" + program_ + "\"" + args;
    return CreateProcessA(program_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          folder_.c_str(), &startup, process) != FALSE;
  }

  std::string folder_;
  std::string program_;
  PROCESS_INFORMATION first_{};
  PROCESS_INFORMATION second_{};
};

TEST_F(ProgramProcess, OneCopyRunsAndShowsReportsUntilExit) {
  Stage(ORBELUNE_FAKE_DOKAN, "orbelune-program-test");
  ASSERT_TRUE(Start(&first_));
  HWND panel = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    panel = FindWindowA(kPanelClassName, kPanelCaption);
    return panel != nullptr && IsWindowVisible(panel);
  })) << "the panel never showed";
  // Started, mounted through the library beside it, the status line filled.
  EXPECT_TRUE(
      WaitFor([&] { return ControlText(panel, PanelControl::kButtonMount) == "Unmount Drive"; }));
  EXPECT_NE(ControlText(panel, PanelControl::kLabel5).find("MB"), std::string::npos);
  EXPECT_NE(ControlText(panel, PanelControl::kStatusBar1), "");
  EXPECT_EQ(ControlText(panel, PanelControl::kEditDriveLetter), "V");

  // Hidden by a message, then shown again by a second copy, which ends at once.
  PostMessageA(panel, WM_APP + 1, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(panel); }));
  ASSERT_TRUE(Start(&second_));
  ASSERT_EQ(WaitForSingleObject(second_.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(second_.hProcess, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(panel) != FALSE; }));
  EXPECT_EQ(CountPanels(), 1);

  // A failed transfer reported by the store becomes the status line; a later
  // report replaces it. Showing the panel refreshes the line at once.
  PostMessageA(panel, WM_APP, 6, static_cast<LPARAM>(-5));
  PostMessageA(panel, WM_APP + 2, 0, 0);
  EXPECT_TRUE(WaitFor([&] {
    return ControlText(panel, PanelControl::kStatusBar1).find(" Error write vram: -5") !=
           std::string::npos;
  })) << ControlText(panel, PanelControl::kStatusBar1);
  PostMessageA(panel, WM_APP, 7, static_cast<LPARAM>(-36));
  PostMessageA(panel, WM_APP + 2, 0, 0);
  EXPECT_TRUE(WaitFor([&] {
    return ControlText(panel, PanelControl::kStatusBar1).find(" Error read vram: -36") !=
           std::string::npos;
  })) << ControlText(panel, PanelControl::kStatusBar1);

  // The close button only hides; the exit button ends the program.
  PostMessageA(panel, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitFor([&] { return !IsWindowVisible(panel); }));
  EXPECT_EQ(WaitForSingleObject(first_.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HWND exit_button = GetDlgItem(panel, static_cast<int>(PanelControl::kButtonExit));
  PostMessageA(panel, WM_COMMAND,
               MAKEWPARAM(static_cast<int>(PanelControl::kButtonExit), BN_CLICKED),
               reinterpret_cast<LPARAM>(exit_button));
  ASSERT_EQ(WaitForSingleObject(first_.hProcess, 20000), WAIT_OBJECT_0);
  GetExitCodeProcess(first_.hProcess, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(FindWindowA(kPanelClassName, kPanelCaption), nullptr);
}

// The texts of a message box of the program, and the box itself.
struct MessageBoxSeen {
  HWND box = nullptr;
  std::string text;
};

MessageBoxSeen FindMessageBox(DWORD process_id) {
  struct Search {
    DWORD process_id;
    MessageBoxSeen seen;
  } search{process_id, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        char name[64] = {};
        GetClassNameA(hwnd, name, sizeof(name));
        if (owner != s->process_id || std::string(name) != "#32770") return TRUE;
        s->seen.box = hwnd;
        EnumChildWindows(
            hwnd,
            [](HWND child, LPARAM found) -> BOOL {
              char text[256] = {};
              char kind[64] = {};
              GetClassNameA(child, kind, sizeof(kind));
              DWORD_PTR ignored;
              SendMessageTimeoutA(child, WM_GETTEXT, sizeof(text) - 1,
                                  reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &ignored);
              if (std::string(kind) == "Static" && text[0] != 0) {
                reinterpret_cast<MessageBoxSeen*>(found)->text = text;
              }
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&s->seen));
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.seen;
}

TEST_F(ProgramProcess, IncompleteDriverLibraryIsReportedAndTheProgramRunsWithoutADrive) {
  Stage(ORBELUNE_FAKE_DOKAN_INCOMPLETE, "orbelune-program-test-incomplete");
  ASSERT_TRUE(Start(&first_));
  MessageBoxSeen seen;
  ASSERT_TRUE(WaitFor([&] {
    seen = FindMessageBox(first_.dwProcessId);
    return !seen.text.empty();
  })) << "no message box";
  EXPECT_EQ(seen.text, "Please install Dokan version 2.3.1");
  PostMessageA(seen.box, WM_COMMAND, IDOK, 0);

  HWND panel = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    panel = FindWindowA(kPanelClassName, kPanelCaption);
    return panel != nullptr && IsWindowVisible(panel);
  }));
  EXPECT_EQ(ControlText(panel, PanelControl::kButtonMount), "Mount / Unmount Drive");
  // The mount button does nothing without the library: no box, no change.
  HWND mount = GetDlgItem(panel, static_cast<int>(PanelControl::kButtonMount));
  SendMessageA(panel, WM_COMMAND,
               MAKEWPARAM(static_cast<int>(PanelControl::kButtonMount), BN_CLICKED),
               reinterpret_cast<LPARAM>(mount));
  EXPECT_EQ(FindMessageBox(first_.dwProcessId).box, nullptr);
  EXPECT_EQ(ControlText(panel, PanelControl::kButtonMount), "Mount / Unmount Drive");

  HWND exit_button = GetDlgItem(panel, static_cast<int>(PanelControl::kButtonExit));
  PostMessageA(panel, WM_COMMAND,
               MAKEWPARAM(static_cast<int>(PanelControl::kButtonExit), BN_CLICKED),
               reinterpret_cast<LPARAM>(exit_button));
  ASSERT_EQ(WaitForSingleObject(first_.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(first_.hProcess, &code);
  EXPECT_EQ(code, 0u);
}

// A drive image: saved at exit, loaded at the next start, and refused with
// a message and status 1 when it is damaged (the file then stays as it was).
TEST_F(ProgramProcess, AnImageIsSavedAtExitLoadedAtStartAndRefusedWhenDamaged) {
  Stage(ORBELUNE_FAKE_DOKAN, "orbelune-program-test-image");
  const std::string image = folder_ + "\\drive.img";
  DeleteFileA(image.c_str());
  auto runAndExit = [&](PROCESS_INFORMATION* process) {
    ASSERT_TRUE(Start(process, " --image drive.img"));  // beside the program
    HWND panel = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      panel = FindWindowA(kPanelClassName, kPanelCaption);
      return panel != nullptr && IsWindowVisible(panel);
    })) << "the panel never showed";
    HWND exit_button = GetDlgItem(panel, static_cast<int>(PanelControl::kButtonExit));
    PostMessageA(panel, WM_COMMAND,
                 MAKEWPARAM(static_cast<int>(PanelControl::kButtonExit), BN_CLICKED),
                 reinterpret_cast<LPARAM>(exit_button));
    ASSERT_EQ(WaitForSingleObject(process->hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process->hProcess, &code);
    EXPECT_EQ(code, 0u);
  };
  runAndExit(&first_);  // no image yet: the drive starts empty
  ASSERT_NE(GetFileAttributesA(image.c_str()), INVALID_FILE_ATTRIBUTES) << "nothing saved";
  runAndExit(&second_);  // loads it

  HANDLE file = CreateFileA(image.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, "not an image", 12, &written, nullptr);
  CloseHandle(file);
  PROCESS_INFORMATION third{};
  ASSERT_TRUE(Start(&third, " --image drive.img"));
  MessageBoxSeen seen;
  EXPECT_TRUE(WaitFor([&] {
    seen = FindMessageBox(third.dwProcessId);
    return !seen.text.empty();
  })) << "no message box";
  EXPECT_NE(seen.text.find("header: not a drive image"), std::string::npos) << seen.text;
  PostMessageA(seen.box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(WaitForSingleObject(third.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(third.hProcess, &code);
  EXPECT_EQ(code, 1u);
  if (code == 99) TerminateProcess(third.hProcess, 9);
  CloseHandle(third.hProcess);
  CloseHandle(third.hThread);
  EXPECT_EQ(GetFileAttributesA(image.c_str()) != INVALID_FILE_ATTRIBUTES, true);
  file =
      CreateFileA(image.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  char bytes[32] = {};
  DWORD got = 0;
  ReadFile(file, bytes, sizeof bytes, &got, nullptr);
  CloseHandle(file);
  EXPECT_EQ(std::string(bytes, got), "not an image");
  DeleteFileA(image.c_str());
}

}  // namespace
}  // namespace orbelune::test
