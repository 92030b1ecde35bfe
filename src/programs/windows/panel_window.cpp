/*
 * Builds the control panel from the layout table, keeps its notification-area icon and turns
 * window messages into PanelEvents calls. Create makes the window, then the controls, icons and
 * timer; Run pumps messages through WindowProc to Impl::Handle, which calls the events object. The
 * public methods read and change the same controls through Impl. The window handle is the shared
 * state: it is set during WM_NCCREATE and cleared in WM_DESTROY, and a null handle means there is
 * no panel. Destroy frees what outlives the window and may be called again.
 */
#include "programs/windows/panel_window.h"

#include <windows.h>
// windows.h first: the common controls and shell headers build on it.
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <string>

#include "core/text.h"
#include "programs/windows/resource_ids.h"

namespace orbelune {
namespace {

constexpr UINT kTrayCallback = kMsgTrayIcon;
constexpr UINT kTrayIconId = 1;
// The window property under which WindowProc finds its Impl.
constexpr wchar_t kPropertyName[] = L"OrbelunePanel";

// The panel's texts are UTF-8; the window's are UTF-16 (wchar_t is 16 bits
// here).
std::wstring Widen(const std::string& text) {
  const std::u16string wide = Utf16FromUtf8Replacing(text);
  return std::wstring(wide.begin(), wide.end());
}

std::string Narrow(const std::wstring& wide) {
  return Utf8FromUtf16(std::u16string(wide.begin(), wide.end()));
}

// The buffer has one place more than the reported length for the terminator; the result is then
// cut to what was really copied, which may be shorter than reported.
std::wstring WindowTextOf(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<size_t>(std::max(got, 0)));
  return text;
}

// An id without a row, such as kSpinEditMaxButtons, gets the first row, a plain label, so callers
// that need the real place must pass an id from the table.
const ControlSpec& SpecOf(PanelControl id) {
  for (const ControlSpec& spec : kPanelControls) {
    if (spec.id == id) return spec;
  }
  return kPanelControls[0];
}

// The program's icon at the size asked, from the program's resources; a copy
// of the system's application icon for a module without them (the tests).
HICON LoadProgramIcon(int size) {
  // Loaded without LR_SHARED, the icon belongs to the caller and has to be destroyed.
  HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ORBELUNE_ICON_ID),
                           IMAGE_ICON, size, size, LR_DEFAULTCOLOR);
  constexpr int kApplicationIcon = 32512;  // IDI_APPLICATION
  // LoadIconW returns a shared icon that must not be destroyed. The copy is owned like a loaded
  // one, so LoadIcons and FreeIcons can treat both alike.
  if (icon == nullptr) return CopyIcon(LoadIconW(nullptr, MAKEINTRESOURCEW(kApplicationIcon)));
  return static_cast<HICON>(icon);
}

}  // namespace

// The window's state and the system handles it owns: font, both icons and the popup menu. The
// events object is only referenced and must outlive the window, because messages reach it until
// WM_DESTROY.
struct PanelWindow::Impl {
  PanelEvents& events;
  HWND hwnd = nullptr;
  HFONT font = nullptr;
  HICON icon = nullptr;
  HICON small_icon = nullptr;
  HMENU popup = nullptr;
  // The scale that Scale, MakeFont and the icon sizes use; it must be updated before anything is
  // laid out again.
  UINT dpi = 96;
  // Zero until Create registers the message, and zero again if that registration fails.
  UINT taskbar_created = 0;
  bool timer_running = false;
  // Decides whether AddTrayIcon adds a new icon or modifies the one already there.
  bool tray_added = false;
  std::wstring tray_hint = Widen(kTrayHint);

  explicit Impl(PanelEvents& e) : events(e) {}

  // Converts 96 DPI pixels to the current scale, rounded to the nearest: 292 at 120 DPI gives 365.
  int Scale(int value) const { return MulDiv(value, static_cast<int>(dpi), 96); }
  HWND Control(PanelControl id) const { return GetDlgItem(hwnd, static_cast<int>(id)); }
  HFONT MakeFont() const {
    // A negative height asks for the height of the characters themselves, without the internal
    // leading.
    return CreateFontW(-Scale(15), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK EditProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                   UINT_PTR id, DWORD_PTR data);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void CreateControls();
  void SizeLabelToText(PanelControl id);
  void PlaceSpinEdit();
  void ApplyDpi(UINT new_dpi);
  void LoadIcons();
  void FreeIcons();
  void AddTrayIcon();
  void RemoveTrayIcon();
  void ShowTrayMenu();
};

PanelWindow::PanelWindow(PanelEvents& events) : impl_(std::make_unique<Impl>(events)) {}

PanelWindow::~PanelWindow() {
  Destroy();
}

void PanelWindow::EnableDpiAwareness() {
  // The program's manifest has normally set per-monitor awareness already;
  // the system then refuses a change (access denied) and nothing is to be
  // done. A module without a manifest gets per-monitor awareness where the
  // system has it, else system-wide.
  if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) &&
      GetLastError() != ERROR_ACCESS_DENIED) {
    SetProcessDPIAware();
  }
}

// False when the class or the window cannot be made; a call while the window exists changes
// nothing and returns true. The window opens hidden, since the style lacks WS_VISIBLE, and
// ShowPanel brings it up.
bool PanelWindow::Create() {
  Impl& m = *impl_;
  if (m.hwnd != nullptr) return true;
  INITCOMMONCONTROLSEX common{sizeof(common),
                              ICC_STANDARD_CLASSES | ICC_BAR_CLASSES | ICC_UPDOWN_CLASS};
  InitCommonControlsEx(&common);
  HINSTANCE instance = GetModuleHandleW(nullptr);

  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &Impl::WindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  // Windows takes a system colour as a class brush when it is given as the colour index plus one.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kPanelClassName;
  // A class left registered by an earlier panel in this process is used again.
  if (!RegisterClassExA(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }

  // No window exists yet to ask for its monitor, so the system's scale is the first guess.
  m.dpi = GetDpiForSystem();
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  // The table gives the client area; the frame and caption are added here so that the controls fit
  // inside.
  RECT frame{0, 0, m.Scale(kPanelClientWidth), m.Scale(kPanelClientHeight)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, m.dpi);
  // The last argument reaches WindowProc with WM_NCCREATE, which is how the window learns its
  // Impl.
  m.hwnd = CreateWindowExA(0, kPanelClassName, kPanelCaption, style, CW_USEDEFAULT, CW_USEDEFAULT,
                           frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                           instance, &m);
  if (m.hwnd == nullptr) return false;
  m.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  m.CreateControls();
  // The monitor the window landed on may scale otherwise than the system.
  const UINT window_dpi = GetDpiForWindow(m.hwnd);
  // The controls are scaled again first, which also sets m.dpi; the outer size is then computed
  // from the new scale. The window keeps its top left corner.
  if (window_dpi != 0 && window_dpi != m.dpi) {
    RECT place;
    GetWindowRect(m.hwnd, &place);
    m.ApplyDpi(window_dpi);
    RECT scaled{0, 0, m.Scale(kPanelClientWidth), m.Scale(kPanelClientHeight)};
    AdjustWindowRectExForDpi(&scaled, style, FALSE, 0, m.dpi);
    SetWindowPos(m.hwnd, nullptr, place.left, place.top, scaled.right - scaled.left,
                 scaled.bottom - scaled.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Icons come before the notification area, because AddTrayIcon shows small_icon.
  m.LoadIcons();
  m.AddTrayIcon();
  SetTimer(m.hwnd, kTimer1Id, kTimer1IntervalMs, nullptr);
  m.timer_running = true;
  return true;
}

// The window goes first: its controls still use the font, and the class cannot be unregistered
// while a window of it exists. DestroyWindow sends WM_DESTROY before it returns, so the timer and
// the tray icon are gone by the time the rest is freed. Handles are set to null, which lets the
// destructor call this after the program already has.
void PanelWindow::Destroy() {
  Impl& m = *impl_;
  if (m.hwnd != nullptr) DestroyWindow(m.hwnd);  // WM_DESTROY clears hwnd
  if (m.font != nullptr) DeleteObject(m.font);
  m.font = nullptr;
  if (m.popup != nullptr) DestroyMenu(m.popup);
  m.popup = nullptr;
  UnregisterClassA(kPanelClassName, GetModuleHandleW(nullptr));
  m.FreeIcons();
}

void* PanelWindow::Handle() const {
  return impl_->hwnd;
}

// Walks the table once, creating each control with its id and the shared font, then does what its
// kind needs afterwards. Expects hwnd and dpi to be set.
void PanelWindow::Impl::CreateControls() {
  font = MakeFont();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  for (const ControlSpec& spec : kPanelControls) {
    const wchar_t* window_class = L"STATIC";
    DWORD style = WS_CHILD | (spec.visible ? WS_VISIBLE : 0);
    DWORD ex_style = 0;
    switch (spec.kind) {
      case ControlKind::kLabel:
      case ControlKind::kAutoSizeLabel:
        style |= SS_LEFT | SS_NOPREFIX;
        break;
      case ControlKind::kEdit:
      case ControlKind::kSpinEdit:
        window_class = L"EDIT";
        style |=
            WS_TABSTOP | ES_AUTOHSCROLL | (spec.kind == ControlKind::kSpinEdit ? ES_NUMBER : 0);
        ex_style = WS_EX_CLIENTEDGE;
        break;
      case ControlKind::kCheckBox:
        window_class = L"BUTTON";
        style |= WS_TABSTOP | BS_AUTOCHECKBOX;
        break;
      case ControlKind::kCombo:
        window_class = L"COMBOBOX";
        style |= WS_TABSTOP | CBS_DROPDOWN | WS_VSCROLL;
        break;
      case ControlKind::kButton:
        window_class = L"BUTTON";
        style |= WS_TABSTOP | BS_PUSHBUTTON;
        break;
      case ControlKind::kStatusBar:
        window_class = STATUSCLASSNAMEW;
        // Placed by the table, not docked by the control itself.
        style |= CCS_NOPARENTALIGN | CCS_NORESIZE;
        break;
    }
    // For a child window the menu argument carries the control's id.
    HWND control =
        CreateWindowExW(ex_style, window_class, Widen(spec.text).c_str(), style, Scale(spec.x),
                        Scale(spec.y), Scale(spec.width), Scale(spec.height), hwnd,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), instance, nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    switch (spec.kind) {
      case ControlKind::kAutoSizeLabel:
        SizeLabelToText(spec.id);
        break;
      case ControlKind::kEdit:
      case ControlKind::kSpinEdit:
        // Enter ends the edit as leaving it does.
        SetWindowSubclass(control, &Impl::EditProc, 1, reinterpret_cast<DWORD_PTR>(this));
        break;
      case ControlKind::kStatusBar:
        // Simple mode shows one text across the whole bar, the one SetText writes as SB_SIMPLEID.
        SendMessageW(control, SB_SIMPLE, TRUE, 0);
        break;
      case ControlKind::kCombo:
        SetWindowTextW(control, Widen(spec.text).c_str());
        break;
      default:
        break;
    }
    if (spec.kind == ControlKind::kSpinEdit) {
      // The up-down takes the right end of the spin edit's place; both
      // together fill the place exactly.
      HWND buttons = CreateWindowExW(
          0, UPDOWN_CLASSW, nullptr,
          WS_CHILD | WS_VISIBLE | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 0, 0,
          hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(PanelControl::kSpinEditMaxButtons)),
          instance, nullptr);
      // The up-down has no alignment style, so it does not place itself beside the edit, and both
      // are placed by hand.
      PlaceSpinEdit();
      // The buddy is joined before the position is set, so that UDS_SETBUDDYINT writes the
      // position into the edit. The range comes before the position, which is held within it.
      SendMessageW(buttons, UDM_SETBUDDY, reinterpret_cast<WPARAM>(control), 0);
      SendMessageW(buttons, UDM_SETRANGE32, kSpinEditMin, kSpinEditMax);
      SendMessageW(buttons, UDM_SETPOS32, 0, 97);
    }
  }
}

// Measures the label's text with the panel's font and resizes the label to it at its place from
// the table. Empty text gives width 0 but keeps the height of a line.
void PanelWindow::Impl::SizeLabelToText(PanelControl id) {
  HWND label = Control(id);
  const std::wstring text = WindowTextOf(label);
  HDC dc = GetDC(label);
  // A fresh device context holds the system font, so the panel's must be selected before
  // measuring; the old one goes back in before the context is released.
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size{0, 0};
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  if (!text.empty()) GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  const ControlSpec& spec = SpecOf(id);
  SetWindowPos(label, nullptr, Scale(spec.x), Scale(spec.y), size.cx, metrics.tmHeight,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// Splits the spin edit's place between the edit and its arrows. With a scroll bar 17 pixels wide
// at 96 DPI, the 62 pixels from x 213 become an edit of 45 and arrows starting at 258.
void PanelWindow::Impl::PlaceSpinEdit() {
  const ControlSpec& spec = SpecOf(PanelControl::kSpinEditMax);
  const int buttons_width = GetSystemMetricsForDpi(SM_CXVSCROLL, dpi);
  const int x = Scale(spec.x), y = Scale(spec.y), width = Scale(spec.width);
  const int height = Scale(spec.height);
  SetWindowPos(Control(PanelControl::kSpinEditMax), nullptr, x, y, width - buttons_width, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  SetWindowPos(Control(PanelControl::kSpinEditMaxButtons), nullptr, x + width - buttons_width, y,
               buttons_width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Everything is laid out again for a new scale: font, places, sizes.
void PanelWindow::Impl::ApplyDpi(UINT new_dpi) {
  // Set first, as MakeFont, Scale and PlaceSpinEdit all read it.
  dpi = new_dpi;
  HFONT old_font = font;
  font = MakeFont();
  for (const ControlSpec& spec : kPanelControls) {
    HWND control = Control(spec.id);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (spec.kind == ControlKind::kAutoSizeLabel) {
      SizeLabelToText(spec.id);
    } else {
      SetWindowPos(control, nullptr, Scale(spec.x), Scale(spec.y), Scale(spec.width),
                   Scale(spec.height), SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  // The loop has given the spin edit its full width; this makes room for the arrows again.
  PlaceSpinEdit();
  // The old font can go only now that the controls have the new one.
  if (old_font != nullptr) DeleteObject(old_font);
}

// The title bar's, the task switcher's and the notification area's icons at
// the sizes of the current scale; the previous ones are given back once
// replaced.
void PanelWindow::Impl::LoadIcons() {
  HICON old_icon = icon;
  HICON old_small = small_icon;
  icon = LoadProgramIcon(GetSystemMetricsForDpi(SM_CXICON, dpi));
  small_icon = LoadProgramIcon(GetSystemMetricsForDpi(SM_CXSMICON, dpi));
  SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  // The notification area gets the new small icon before the old one is destroyed. During Create
  // no tray icon exists yet and this is skipped.
  if (tray_added) AddTrayIcon();
  for (HICON old : {old_icon, old_small}) {
    if (old != nullptr) DestroyIcon(old);
  }
}

void PanelWindow::Impl::FreeIcons() {
  for (HICON* held : {&icon, &small_icon}) {
    if (*held != nullptr) DestroyIcon(*held);
    *held = nullptr;
  }
}

// Adds the icon, or updates its picture and hint when it is already there. Needs a live window,
// since the shell sends the icon's mouse messages to it.
void PanelWindow::Impl::AddTrayIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd;
  data.uID = kTrayIconId;
  data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = kTrayCallback;
  data.hIcon = small_icon;
  // Cuts a long hint to the field's size and always ends it with a zero.
  lstrcpynW(data.szTip, tray_hint.c_str(), ARRAYSIZE(data.szTip));
  // A failed update leaves the flag set, as the icon was added before; a failed first add leaves
  // it clear, so the next call tries to add again.
  tray_added = Shell_NotifyIconW(tray_added ? NIM_MODIFY : NIM_ADD, &data) != FALSE || tray_added;
}

// The shell knows the icon by window and id together, so this has to run while hwnd is still set.
void PanelWindow::Impl::RemoveTrayIcon() {
  if (!tray_added) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd;
  data.uID = kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  tray_added = false;
}

// Builds the menu on first use and keeps it until Destroy. The choice is not returned here: it
// comes to Handle as WM_COMMAND with the item's id.
void PanelWindow::Impl::ShowTrayMenu() {
  if (popup == nullptr) {
    popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING, kMenuShowId, Widen(kMenuShowCaption).c_str());
    AppendMenuW(popup, MF_STRING, kMenuSaveNowId, Widen(kMenuSaveNowCaption).c_str());
    AppendMenuW(popup, MF_STRING, kMenuExitId, Widen(kMenuExitCaption).c_str());
  }
  POINT at;
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if the window is in front.
  SetForegroundWindow(hwnd);
  TrackPopupMenu(popup, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr);
  // An empty message after the menu makes it close properly; without it the next menu may vanish
  // as soon as it opens.
  PostMessageW(hwnd, WM_NULL, 0, 0);
}

// Finds the Impl for a window and passes the message on. WM_NCCREATE ties the two together and
// sets hwnd early, so that messages sent while CreateWindowExA is still running find it filled in.
LRESULT CALLBACK PanelWindow::Impl::WindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lparam);
    auto* self = static_cast<Impl*>(create->lpCreateParams);
    self->hwnd = hwnd;
    SetPropW(hwnd, kPropertyName, self);
  }
  auto* self = static_cast<Impl*>(GetPropW(hwnd, kPropertyName));
  // Messages before WM_NCCREATE, and those after WM_DESTROY has removed the property, have no Impl
  // and get the default handling.
  if (self == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
  return self->Handle(message, wparam, lparam);
}

// Sits in front of the two edits' own procedure. As only the drive letter and the spin edit are
// subclassed, any id but the first means the spin edit.
LRESULT CALLBACK PanelWindow::Impl::EditProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                             UINT_PTR, DWORD_PTR data) {
  if (message == WM_KEYDOWN && wparam == VK_RETURN) {
    auto* self = reinterpret_cast<Impl*>(data);
    const int id = GetDlgCtrlID(hwnd);
    if (id == static_cast<int>(PanelControl::kEditDriveLetter)) {
      self->events.OnEditDriveLetterDone();
    } else {
      self->events.OnSpinEditMaxDone();
    }
    return 0;
  }
  if (message == WM_CHAR && wparam == L'\r') return 0;  // no beep
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

// A case that returns has answered the message; one that breaks leaves it to DefWindowProcA, the
// ANSI form that matches how the class was registered.
LRESULT PanelWindow::Impl::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kMsgStoreReport:
    case kMsgHidePanel:
    case kMsgShowPanel:
      events.OnAppMessage(message, static_cast<uint64_t>(wparam), static_cast<int64_t>(lparam));
      return 0;
    case WM_POWERBROADCAST:
      // Sleep saves the image, wake checks the device; the panel's logic
      // decides, the system gets its usual answer.
      events.OnAppMessage(message, static_cast<uint64_t>(wparam), static_cast<int64_t>(lparam));
      return TRUE;
    case WM_COMMAND: {
      // The low word is the id, the high word the notification code, which is 0 for a menu choice.
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      switch (id) {
        case static_cast<int>(PanelControl::kButtonMount):
          if (code == BN_CLICKED) events.OnButtonMount();
          return 0;
        case static_cast<int>(PanelControl::kButtonExit):
        case kMenuExitId:
          // BN_CLICKED is 0 as well, so one test serves both the button and the menu item.
          if (code == BN_CLICKED) events.OnButtonExit();
          return 0;
        case static_cast<int>(PanelControl::kButtonMinimize):
          if (code == BN_CLICKED) events.OnButtonMinimize();
          return 0;
        case static_cast<int>(PanelControl::kButtonHelp):
          if (code == BN_CLICKED) events.OnButtonHelp();
          return 0;
        case static_cast<int>(PanelControl::kButtonDefrag):
          if (code == BN_CLICKED) events.OnButtonDefrag();
          return 0;
        case kMenuShowId:
          if (code == 0) events.OnMenuShow();
          return 0;
        case kMenuSaveNowId:
          if (code == 0) events.OnMenuSaveNow();
          return 0;
        case static_cast<int>(PanelControl::kCheckBoxBigBuffer):
          if (code == BN_CLICKED) events.OnCheckBoxBigBuffer();
          return 0;
        case static_cast<int>(PanelControl::kEditDriveLetter):
          // Leaving the field ends the edit; single keystrokes are not reported to the events
          // object.
          if (code == EN_KILLFOCUS) events.OnEditDriveLetterDone();
          return 0;
        case static_cast<int>(PanelControl::kSpinEditMax):
          if (code == EN_KILLFOCUS) events.OnSpinEditMaxDone();
          return 0;
        case static_cast<int>(PanelControl::kComboBoxGPU):
          // Both leaving the box and picking an entry count as done, so one choice can be reported
          // twice.
          if (code == CBN_KILLFOCUS || code == CBN_SELENDOK) events.OnComboBoxGpuDone();
          return 0;
        default:
          break;
      }
      break;
    }
    case WM_TIMER:
      if (wparam == kTimer1Id) {
        events.OnTimer1();
        return 0;
      }
      break;
    case kTrayCallback:
      // The icon's callback carries the mouse message in lparam.
      switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
          events.OnMenuShow();
          return 0;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          ShowTrayMenu();
          return 0;
        default:
          return 0;
      }
    case WM_CLOSE:
      // OnClose decides. When it returns false the window stays alive, so the notification-area
      // icon can bring it back.
      if (events.OnClose()) DestroyWindow(hwnd);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // A zero wparam means the session's end was called off, and the program carries on.
      if (wparam) events.OnEndSession();
      return 0;
    case WM_DPICHANGED: {
      // Windows proposes a place and size for the new scale; the window takes it before its
      // contents are laid out.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      // The high word holds the new vertical DPI.
      ApplyDpi(HIWORD(wparam));
      LoadIcons();
      return 0;
    }
    case WM_DESTROY:
      if (timer_running) KillTimer(hwnd, kTimer1Id);
      timer_running = false;
      // Must come before hwnd is cleared, as the icon is identified by it.
      RemoveTrayIcon();
      RemovePropW(hwnd, kPropertyName);
      // From here on Destroy, ShowPanel and the message loops see that there is no window.
      this->hwnd = nullptr;
      return 0;
    default:
      // The number is known only at run time, so it cannot be a case label. The zero test matters
      // because WM_NULL is 0 too, and ShowTrayMenu posts that: after a failed registration it
      // would otherwise be taken for a shell restart.
      if (message == taskbar_created && taskbar_created != 0) {
        // The shell restarted: put the icon back.
        tray_added = false;
        AddTrayIcon();
        return 0;
      }
      break;
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

std::string PanelWindow::Text(PanelControl control) const {
  return Narrow(WindowTextOf(impl_->Control(control)));
}

// Sets a control's text and, for a label sized to its text, its size as well.
void PanelWindow::SetText(PanelControl control, const std::string& text) {
  HWND target = impl_->Control(control);
  if (control == PanelControl::kStatusBar1) {
    SendMessageW(target, SB_SETTEXTW, SB_SIMPLEID, reinterpret_cast<LPARAM>(Widen(text).c_str()));
    // Also set as the window's own text, which is what Text reads back.
    SetWindowTextW(target, Widen(text).c_str());
    return;
  }
  SetWindowTextW(target, Widen(text).c_str());
  if (SpecOf(control).kind == ControlKind::kAutoSizeLabel) impl_->SizeLabelToText(control);
}

int PanelWindow::SpinValue() const {
  // Typed text counts as the value, brought into the range; text that is no
  // number leaves the last value the arrows or the program set.
  const std::string text = Text(PanelControl::kSpinEditMax);
  int value = 0;
  bool digits = !text.empty() && text.size() <= 9;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    // Builds the number digit by digit: "85" goes through 8 to 85. Empty text or "8x" falls back
    // to the up-down's position instead.
    value = value * 10 + (c - '0');
  }
  if (!digits) {
    value = static_cast<int>(
        SendMessageW(impl_->Control(PanelControl::kSpinEditMaxButtons), UDM_GETPOS32, 0, 0));
  }
  return std::clamp(value, kSpinEditMin, kSpinEditMax);
}

// Goes through the up-down, which writes the number into the edit too, so position and text agree.
void PanelWindow::SetSpinValue(int value) {
  SendMessageW(impl_->Control(PanelControl::kSpinEditMaxButtons), UDM_SETPOS32, 0,
               std::clamp(value, kSpinEditMin, kSpinEditMax));
}

bool PanelWindow::Checked() const {
  return SendMessageW(impl_->Control(PanelControl::kCheckBoxBigBuffer), BM_GETCHECK, 0, 0) ==
         BST_CHECKED;
}

void PanelWindow::SetChecked(bool checked) {
  SendMessageW(impl_->Control(PanelControl::kCheckBoxBigBuffer), BM_SETCHECK,
               checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

int PanelWindow::GpuSelectedIndex() const {
  const LRESULT index =
      SendMessageW(impl_->Control(PanelControl::kComboBoxGPU), CB_GETCURSEL, 0, 0);
  // CB_ERR means that no list entry is selected.
  return index == CB_ERR ? -1 : static_cast<int>(index);
}

// The hint is kept even without a window, and Create then uses it when it adds the icon.
void PanelWindow::SetTrayHint(const std::string& hint) {
  impl_->tray_hint = Widen(hint);
  if (impl_->hwnd != nullptr) impl_->AddTrayIcon();
}

// Shown before it is brought to the front, since the panel may have been hidden.
void PanelWindow::ShowPanel() {
  HWND hwnd = impl_->hwnd;
  if (hwnd == nullptr) return;
  ShowWindow(hwnd, SW_SHOWNORMAL);
  SetForegroundWindow(hwnd);
  BringWindowToTop(hwnd);
}

void PanelWindow::HidePanel() {
  if (impl_->hwnd != nullptr) ShowWindow(impl_->hwnd, SW_HIDE);
}

bool PanelWindow::Visible() const {
  return impl_->hwnd != nullptr && IsWindowVisible(impl_->hwnd);
}

// Clearing the flag keeps WM_DESTROY from stopping the timer a second time.
void PanelWindow::StopTimer() {
  if (impl_->timer_running && impl_->hwnd != nullptr) KillTimer(impl_->hwnd, kTimer1Id);
  impl_->timer_running = false;
}

// With the panel as owner, it is disabled while the box is open. The box runs its own message
// loop, so the timer and posted reports can still reach the events object before this returns.
void PanelWindow::ShowMessage(const std::string& text) {
  MessageBoxW(impl_->hwnd, Widen(text).c_str(), Widen(kPanelCaption).c_str(), MB_OK);
}

bool PanelWindow::ConfirmOkCancel(const std::string& caption, const std::string& text) {
  return MessageBoxW(impl_->hwnd, Widen(text).c_str(), Widen(caption).c_str(),
                     MB_OKCANCEL | MB_ICONWARNING) == IDOK;
}

void PanelWindow::OpenDocument(const std::u16string& path) {
  const std::wstring wide(path.begin(), path.end());
  ShellExecuteW(impl_->hwnd, nullptr, wide.c_str(), L"", L"", SW_SHOWNORMAL);
}

// Handles what is waiting in the queue and returns without waiting for more. Event handlers may
// run inside this call, so the caller's state can change across it.
void PanelWindow::ProcessMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // Taking WM_QUIT off the queue would lose it; posting it again lets Run see it and end with
      // the same code.
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    // Handles Tab and the other dialog keys between controls; a message it has used must not be
    // dispatched again.
    if (impl_->hwnd != nullptr && IsDialogMessageW(impl_->hwnd, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

int PanelWindow::Run() {
  MSG message;
  // GetMessageW gives 0 for WM_QUIT and -1 on failure, and either ends the loop. The window may be
  // destroyed while looping, so hwnd is checked for each message.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (impl_->hwnd != nullptr && IsDialogMessageW(impl_->hwnd, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

// True when another panel was found and asked to show itself, after which the caller should end. A
// hidden panel is found too, as the search does not depend on visibility.
bool AskRunningCopyToShow() {
  HWND running = FindWindowA(kPanelClassName, kPanelCaption);
  if (running == nullptr) return false;
  // The user started this copy, so this process may hand the right to come
  // to the front on to the running one; without it the panel only flashes
  // in the taskbar.
  DWORD running_process = 0;
  GetWindowThreadProcessId(running, &running_process);
  if (running_process != 0) AllowSetForegroundWindow(running_process);
  // Posted rather than sent, so this copy does not wait for a running one that is busy.
  PostMessageA(running, kMsgShowPanel, 0, 0);
  return true;
}

}  // namespace orbelune
