// The shell between the panel window and the program object: what reaches
// the program while its start is under way (a start message box lets the
// window's queue run), and what reaches it after.
#include "programs/windows/panel_shell.h"

#include <algorithm>

#include "programs/windows/panel_layout.h"
#include "tests/win32/win_rig.h"

namespace orbelune::test {
namespace {

struct ShellRig {
  ShellRig() {
    rig.view.Visible = false;  // the window is created hidden
    shell.SetView(&rig.view);
    shell.Attach(&rig.Make());
  }
  // What the panel did, without the message boxes.
  std::vector<std::string> PanelEvents() const {
    std::vector<std::string> kept;
    std::copy_if(rig.view.Events.begin(), rig.view.Events.end(), std::back_inserter(kept),
                 [](const std::string& e) { return e.rfind("message", 0) != 0; });
    return kept;
  }

  SimSettings settings;
  NoLibrary loader;  // its start message box: "Please install Dokan version 2.3.1"
  WinRig rig{settings, loader};
  PanelShell shell;
};

TEST(PanelShell, WhileStartingOnlyStoreReportsActAndAShowRequestWaits) {
  struct Case {
    const char* name;
    uint32_t message;  // 0: nothing arrives
    uint64_t wparam;
    int64_t lparam;
    std::vector<std::string> panel;  // after the start is done
    std::string error;
  };
  const Case cases[] = {
      {"nothing", 0, 0, 0, {"show"}, ""},
      {"a second copy's show request", kMsgShowPanel, 0, 0, {"show", "front"}, ""},
      {"a hide request", kMsgHidePanel, 0, 0, {"show"}, ""},
      {"a store report", kMsgStoreReport, 7, -36, {"show"}, " Error read vram: -36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig s;
    s.rig.view.WhileBoxIsUp = [&] {
      if (c.message != 0) s.shell.OnAppMessage(c.message, c.wparam, c.lparam);
      // The timer and the icon's menu wait for the start as well.
      s.shell.OnTimer1();
      s.shell.OnMenuSaveNow();
      s.shell.OnButtonExit();
    };
    ASSERT_TRUE(s.rig.form->FormCreate());
    ASSERT_EQ(s.rig.view.Messages, std::vector<std::string>{"Please install Dokan version 2.3.1"});
    EXPECT_TRUE(s.PanelEvents().empty());
    EXPECT_FALSE(s.rig.form->Exiting);
    EXPECT_FALSE(s.rig.form->PanelShown);

    s.shell.FinishStart();
    EXPECT_EQ(s.PanelEvents(), c.panel);
    EXPECT_TRUE(s.rig.view.Visible);
    EXPECT_TRUE(s.rig.form->PanelShown);
    EXPECT_EQ(s.rig.form->StoreErrorText, c.error);
  }
}

TEST(PanelShell, RequestsActAtOnceAfterTheStartAndNotAfterTheLoop) {
  ShellRig s;
  s.settings.CurrentUser[kSettingsKey] = {{"ToldAboutTray0", 1}};
  ASSERT_TRUE(s.rig.form->FormCreate());
  s.shell.FinishStart();
  s.rig.view.Events.clear();
  s.shell.OnAppMessage(kMsgHidePanel, 0, 0);
  s.shell.OnAppMessage(kMsgShowPanel, 0, 0);
  EXPECT_EQ(s.PanelEvents(), (std::vector<std::string>{"hide", "show", "front"}));
  s.shell.OnMenuSaveNow();  // the tray's "Save now", with no image set
  EXPECT_EQ(s.rig.view.StatusText, "no drive image is set; nothing was saved");

  s.shell.Stop();  // the event loop has ended
  s.rig.view.Events.clear();
  s.shell.OnAppMessage(kMsgHidePanel, 0, 0);
  s.shell.OnButtonExit();
  EXPECT_TRUE(s.PanelEvents().empty());
  EXPECT_FALSE(s.rig.form->Exiting);
}

}  // namespace
}  // namespace orbelune::test
