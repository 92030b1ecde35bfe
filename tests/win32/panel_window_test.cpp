// The live panel read back through the window system: class, caption, frame,
// every control's kind, text and rectangle, and the routing of its messages.
#include "programs/windows/panel_window.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace orbelune {
namespace {

// One window message as the handler received it. The last field is signed, so a negative code such
// as -5 can be compared directly, not as a huge unsigned number.
struct AppMessage {
  uint32_t message;
  uint64_t wparam;
  int64_t lparam;
};

// Stands in for the program behind the panel. Each handler appends a short word to `calls`, in
// order of arrival, so a test can compare the whole list and notice a missing, doubled or extra
// call. App messages go to `app` instead, because their parameters matter too.
class RecordingEvents : public PanelEvents {
 public:
  void OnButtonMount() override { calls.push_back("mount"); }
  void OnButtonExit() override { calls.push_back("exit"); }
  void OnButtonMinimize() override { calls.push_back("minimize"); }
  void OnButtonHelp() override { calls.push_back("help"); }
  void OnButtonDefrag() override { calls.push_back("defrag"); }
  void OnMenuShow() override { calls.push_back("menushow"); }
  void OnMenuSaveNow() override { calls.push_back("savenow"); }
  void OnEditDriveLetterDone() override { calls.push_back("drive"); }
  void OnSpinEditMaxDone() override { calls.push_back("spin"); }
  void OnCheckBoxBigBuffer() override { calls.push_back("bigbuffer"); }
  void OnComboBoxGpuDone() override { calls.push_back("gpu"); }
  void OnTimer1() override { calls.push_back("timer"); }
  // The answer decides whether the window goes away. The call is recorded before answering, so a
  // refused close shows up in the list as well.
  bool OnClose() override {
    calls.push_back("close");
    return allow_close;
  }
  void OnAppMessage(uint32_t message, uint64_t wparam, int64_t lparam) override {
    app.push_back({message, wparam, lparam});
  }
  void OnEndSession() override { calls.push_back("endsession"); }

  std::vector<std::string> calls;
  std::vector<AppMessage> app;
  // False by default, so a stray WM_CLOSE cannot take the window from under a test; a test that
  // wants it closed sets this first.
  bool allow_close = false;
};

// The buffer starts zeroed, so a handle that names no window gives an empty string and the
// comparison fails cleanly.
std::string ClassOf(HWND hwnd) {
  char name[256] = {};
  GetClassNameA(hwnd, name, sizeof(name));
  return name;
}

// The child's rectangle in the parent's client coordinates, the ones the layout tables use.
// GetWindowRect answers in screen coordinates, which depend on where the window happens to stand.
RECT ClientRectOf(HWND parent, HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  // A RECT is laid out as two POINTs, top left and bottom right, hence the cast and the count of
  // 2.
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Reads the font the control really draws with. WM_GETFONT answers null for the system font; the
// record then stays zeroed and its height reads 0.
LOGFONTW FontOf(HWND control) {
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof(font), &font);
  return font;
}

// Gives each test a freshly created, still hidden panel wired to its own recorder.
class PanelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the test framework skip the test body, so no test runs with a
    // null `hwnd`.
    ASSERT_TRUE(panel.Create());
    hwnd = static_cast<HWND>(panel.Handle());
  }
  // Needed only after PostMessage, which leaves messages in the queue. SendMessage to a window of
  // the same thread runs its handler before returning.
  void Pump() { panel.ProcessMessages(); }
  RECT RectOf(PanelControl id) const {
    return ClientRectOf(hwnd, GetDlgItem(hwnd, static_cast<int>(id)));
  }

  // Declared before `panel`, which is built on it: members are constructed in this order and
  // destroyed in reverse, so the recorder outlives the window that reports to it.
  RecordingEvents events;
  PanelWindow panel{events};
  HWND hwnd = nullptr;
};

TEST_F(PanelWindowTest, WindowHasClassCaptionFixedFrameAndClientSize) {
  EXPECT_EQ(ClassOf(hwnd), "TQuillmarkForm");
  char caption[64] = {};
  GetWindowTextA(hwnd, caption, sizeof(caption));
  EXPECT_STREQ(caption, "Quillmark Orbelune");
  RECT client;
  GetClientRect(hwnd, &client);
  // A client rectangle starts at 0,0, so right and bottom are the width and height. They match the
  // right and bottom edges of the status bar in the layout table below.
  EXPECT_EQ(client.right, 874);
  EXPECT_EQ(client.bottom, 292);
  const LONG style = GetWindowLongA(hwnd, GWL_STYLE);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_FALSE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(IsWindowVisible(hwnd));  // shown by the program once started
}

TEST_F(PanelWindowTest, ControlsMatchTheLayoutTable) {
  struct Expected {
    PanelControl id;
    const char* window_class;
    RECT rect;  // right/bottom 0: sized to the text, only the corner is fixed
    const char* text;
    bool visible;
  };
  const Expected table[] = {
      {PanelControl::kLabel1, "Static", {13, 16, 302, 41}, "Quillmark Orbelune version 1.0.1", 1},
      {PanelControl::kLabel2, "Static", {13, 54, 103, 79}, "Drive letter:", 1},
      {PanelControl::kEditDriveLetter, "Edit", {213, 50, 275, 83}, "V", 1},
      {PanelControl::kLabel3, "Static", {287, 54, 0, 0}, "", 1},
      {PanelControl::kLabel5, "Static", {13, 92, 0, 0}, "", 1},
      {PanelControl::kLabel4, "Static", {13, 134, 203, 159}, "Maximum VRAM usage:", 1},
      {PanelControl::kLabel6, "Static", {287, 134, 302, 159}, "%", 1},
      {PanelControl::kCheckBoxBigBuffer,
       "Button",
       {13, 172, 380, 201},
       "Use a big buffer to reduce load on the GPU",
       1},
      {PanelControl::kComboBoxGPU, "ComboBox", {528, 160, 566, 0}, "Select GPU", 0},
      {PanelControl::kButtonMount, "Button", {13, 208, 289, 248}, "Mount / Unmount Drive", 1},
      {PanelControl::kButtonExit, "Button", {298, 208, 574, 248}, "Exit Program", 1},
      {PanelControl::kButtonMinimize, "Button", {582, 208, 858, 248}, "Close Control Panel", 1},
      {PanelControl::kButtonHelp, "Button", {582, 16, 858, 56}, "Show Help File", 1},
      {PanelControl::kButtonDefrag, "Button", {582, 160, 858, 200}, "Defragment Drive", 1},
      {PanelControl::kStatusBar1, "msctls_statusbar32", {0, 256, 874, 292}, "", 1},
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(static_cast<int>(e.id));
    HWND control = GetDlgItem(hwnd, static_cast<int>(e.id));
    ASSERT_NE(control, nullptr);
    // Window class names are case-insensitive, so the spelling the system reports may differ in
    // case from the table.
    EXPECT_STRCASEEQ(ClassOf(control).c_str(), e.window_class);
    EXPECT_EQ(panel.Text(e.id), e.text);
    // Looks at the control's own style bit. IsWindowVisible would answer false for every control
    // here, because the parent window is still hidden.
    EXPECT_EQ((GetWindowLongA(control, GWL_STYLE) & WS_VISIBLE) != 0, e.visible);
    const RECT r = ClientRectOf(hwnd, control);
    EXPECT_EQ(r.left, e.rect.left);
    EXPECT_EQ(r.top, e.rect.top);
    // Right and bottom are checked apart, since the combo box has a fixed right edge but a 0 for
    // its bottom.
    if (e.rect.right != 0) {
      EXPECT_EQ(r.right, e.rect.right);
    }
    // A drop-down combo box keeps its own edit height.
    if (e.rect.bottom != 0) {
      EXPECT_EQ(r.bottom, e.rect.bottom);
    }
  }
}

TEST_F(PanelWindowTest, SpinEditCoversItsPlaceAndKeepsItsRange) {
  const RECT edit = RectOf(PanelControl::kSpinEditMax);
  const RECT buttons = RectOf(PanelControl::kSpinEditMaxButtons);
  EXPECT_EQ(edit.left, 213);
  EXPECT_EQ(edit.top, 130);
  // The edit and its up/down buttons share one place, 213 to 275, the same columns as the drive
  // letter edit. Whichever of the two reaches further right must end at 275.
  EXPECT_EQ(std::max(edit.right, buttons.right), 275);
  EXPECT_EQ(edit.bottom, 163);
  EXPECT_EQ(panel.SpinValue(), 97);
  // Pairs of value set and value read back. Both ends of the range, 20 and 100, are allowed; 5 is
  // raised to 20 and 250 lowered to 100.
  const int cases[][2] = {{50, 50}, {20, 20}, {100, 100}, {5, 20}, {250, 100}};
  for (const auto& c : cases) {
    panel.SetSpinValue(c[0]);
    EXPECT_EQ(panel.SpinValue(), c[1]) << c[0];
  }
  // Typed text outside the range reads back clamped.
  panel.SetText(PanelControl::kSpinEditMax, "7");
  EXPECT_EQ(panel.SpinValue(), 20);
}

// Moved to a monitor at 150 %: every place and size scales, the font grows
// and the spin edit still fills its place.
TEST_F(PanelWindowTest, NewMonitorScaleLaysTheControlsOutAgain) {
  HWND label = GetDlgItem(hwnd, static_cast<int>(PanelControl::kLabel1));
  const LOGFONTW before = FontOf(label);
  // The system's suggestion for the frame (kept inside the test screen).
  RECT suggested{10, 20, 10 + 1250, 20 + 480};
  // 144 DPI is 1.5 times 96; the low and high words carry the horizontal and vertical scale.
  // Sending rather than posting keeps `suggested` alive while the handler reads it.
  SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  const struct {
    PanelControl id;
    // Place and size are rounded separately, then added. Label1 has left 13 and width 289: 19.5
    // becomes 20, 433.5 becomes 434, so right is 454, while scaling its right edge of 302 directly
    // would give 453.
    RECT rect;  // the 96 DPI place and size, each times 1.5 and rounded
  } table[] = {
      {PanelControl::kLabel1, {20, 24, 454, 62}},
      {PanelControl::kEditDriveLetter, {320, 75, 413, 125}},
      {PanelControl::kButtonExit, {447, 312, 861, 372}},
      {PanelControl::kButtonHelp, {873, 24, 1287, 84}},
      {PanelControl::kStatusBar1, {0, 384, 1311, 438}},
  };
  for (const auto& e : table) {
    SCOPED_TRACE(static_cast<int>(e.id));
    const RECT r = RectOf(e.id);
    EXPECT_EQ(r.left, e.rect.left);
    EXPECT_EQ(r.top, e.rect.top);
    EXPECT_EQ(r.right, e.rect.right);
    EXPECT_EQ(r.bottom, e.rect.bottom);
  }
  const RECT edit = RectOf(PanelControl::kSpinEditMax);
  const RECT buttons = RectOf(PanelControl::kSpinEditMaxButtons);
  EXPECT_EQ(edit.left, 320);
  EXPECT_EQ(buttons.right, 413);
  // No gap and no overlap between the two parts after the new layout.
  EXPECT_EQ(buttons.left, edit.right);
  EXPECT_EQ(before.lfHeight, -15);
  // 15 times 1.5 is 22.5, rounded away from zero to 23. The negative sign means character height
  // rather than cell height.
  EXPECT_EQ(FontOf(label).lfHeight, -23);
  RECT frame;
  GetWindowRect(hwnd, &frame);
  EXPECT_EQ(frame.left, suggested.left);
  // The frame takes the suggested width as it is, although the status bar, scaled from the table,
  // is 1311 wide and so reaches past it.
  EXPECT_EQ(frame.right - frame.left, 1250);
}

TEST_F(PanelWindowTest, AutoSizedLabelsFollowTheirText) {
  panel.SetText(PanelControl::kLabel3, "Remount drive to apply drive letter");
  const RECT wide = RectOf(PanelControl::kLabel3);
  EXPECT_EQ(wide.left, 287);
  EXPECT_GT(wide.right - wide.left, 100);
  panel.SetText(PanelControl::kLabel3, "");
  // With no text the label shrinks to zero width instead of keeping the size of the earlier text.
  const RECT empty = RectOf(PanelControl::kLabel3);
  EXPECT_EQ(empty.right - empty.left, 0);
}

TEST_F(PanelWindowTest, AppMessagesReachTheHandlerWithSignedCodes) {
  PostMessageA(hwnd, WM_APP, 6, static_cast<LPARAM>(-5));
  PostMessageA(hwnd, WM_APP, 7, static_cast<LPARAM>(-36));
  PostMessageA(hwnd, WM_APP + 1, 0, 0);
  PostMessageA(hwnd, WM_APP + 3, 0, 0);  // not one of ours: passed on, not reported
  Pump();
  // Four messages were posted and three must arrive. This check is fatal because the lines below
  // index into the list.
  ASSERT_EQ(events.app.size(), 3u);
  EXPECT_EQ(events.app[0].message, 0x8000u);
  EXPECT_EQ(events.app[0].wparam, 6u);
  EXPECT_EQ(events.app[0].lparam, -5);
  EXPECT_EQ(events.app[1].lparam, -36);
  EXPECT_EQ(events.app[2].message, 0x8001u);
}

TEST_F(PanelWindowTest, RunningCopyIsFoundAndAskedToShow) {
  // The panel of this test plays the running copy. The request lands in its queue, so it is seen
  // only after the pump.
  EXPECT_TRUE(AskRunningCopyToShow());
  Pump();
  ASSERT_EQ(events.app.size(), 1u);
  EXPECT_EQ(events.app[0].message, 0x8002u);
  // With the window gone there is nothing to find, and the answer must change to false.
  panel.Destroy();
  EXPECT_FALSE(AskRunningCopyToShow());
}

TEST_F(PanelWindowTest, ClicksAndCloseGoToTheirHandlers) {
  const std::pair<PanelControl, const char*> buttons[] = {
      {PanelControl::kButtonMount, "mount"},       {PanelControl::kButtonExit, "exit"},
      {PanelControl::kButtonMinimize, "minimize"}, {PanelControl::kButtonHelp, "help"},
      {PanelControl::kButtonDefrag, "defrag"},     {PanelControl::kCheckBoxBigBuffer, "bigbuffer"},
  };
  for (const auto& [id, name] : buttons) {
    events.calls.clear();
    // BM_CLICK makes the button notify its parent as a real click would, so the route through the
    // panel's WM_COMMAND handling is tested too.
    SendMessageA(GetDlgItem(hwnd, static_cast<int>(id)), BM_CLICK, 0, 0);
    EXPECT_EQ(events.calls, std::vector<std::string>{name});
  }
  // The loop clicked the check box once, and that click must also have set its mark, not just
  // called the handler.
  EXPECT_TRUE(panel.Checked());

  // Close only asks: the window stays until the handler agrees.
  events.calls.clear();
  SendMessageA(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(hwnd));
  events.allow_close = true;
  SendMessageA(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(hwnd));
  // Both attempts asked the handler, the refused one and the accepted one.
  EXPECT_EQ(events.calls, (std::vector<std::string>{"close", "close"}));
}

TEST_F(PanelWindowTest, IconMenuTimerAndEditsReachTheirHandlers) {
  HWND drive = GetDlgItem(hwnd, static_cast<int>(PanelControl::kEditDriveLetter));
  HWND spin = GetDlgItem(hwnd, static_cast<int>(PanelControl::kSpinEditMax));
  const struct {
    // Keys go to the edit controls themselves, while commands, the timer and icon messages go to
    // the panel. Enter and loss of focus both count as finishing an edit; an ordinary key does
    // not.
    HWND target;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    const char* expected;  // nullptr: no handler runs
  } cases[] = {
      {hwnd, kMsgTrayIcon, 1, WM_LBUTTONUP, "menushow"},
      {hwnd, kMsgTrayIcon, 1, WM_MOUSEMOVE, nullptr},
      {hwnd, WM_COMMAND, kMenuShowId, 0, "menushow"},
      {hwnd, WM_COMMAND, kMenuExitId, 0, "exit"},
      {hwnd, WM_COMMAND, kMenuSaveNowId, 0, "savenow"},
      {hwnd, WM_TIMER, kTimer1Id, 0, "timer"},
      {drive, WM_KEYDOWN, VK_RETURN, 0, "drive"},
      {spin, WM_KEYDOWN, VK_RETURN, 0, "spin"},
      {drive, WM_KEYDOWN, 'A', 0, nullptr},
      {hwnd, WM_COMMAND, MAKEWPARAM(static_cast<int>(PanelControl::kEditDriveLetter), EN_KILLFOCUS),
       reinterpret_cast<LPARAM>(drive), "drive"},
      {hwnd, WM_COMMAND, MAKEWPARAM(static_cast<int>(PanelControl::kSpinEditMax), EN_KILLFOCUS),
       reinterpret_cast<LPARAM>(spin), "spin"},
  };
  for (const auto& c : cases) {
    events.calls.clear();
    SendMessageA(c.target, c.message, c.wparam, c.lparam);
    // Comparing the whole list means an ignored message must leave it empty, and a handled one
    // must call its handler exactly once.
    const std::vector<std::string> expected =
        c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
    EXPECT_EQ(events.calls, expected) << c.message << " " << c.wparam;
  }
}

TEST_F(PanelWindowTest, ShowHideAndStatusText) {
  panel.ShowPanel();
  EXPECT_TRUE(panel.Visible());
  panel.HidePanel();
  EXPECT_FALSE(panel.Visible());
  panel.SetText(PanelControl::kStatusBar1, "Free: 384 MB");
  EXPECT_EQ(panel.Text(PanelControl::kStatusBar1), "Free: 384 MB");
  SendMessageA(hwnd, WM_ENDSESSION, TRUE, 0);
  SendMessageA(hwnd, WM_ENDSESSION, FALSE, 0);  // log-off cancelled: nothing
  // The single entry also shows that showing, hiding and setting the status text call no handler.
  EXPECT_EQ(events.calls, std::vector<std::string>{"endsession"});
}

}  // namespace
}  // namespace orbelune
