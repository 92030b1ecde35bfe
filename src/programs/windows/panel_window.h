// The control panel as a native window: its controls, the notification-area
// icon with its menu, Timer1 and the message loop. It holds no program logic:
// every user action and every message of its own is handed to PanelEvents.
// Everything here runs on the main thread; only the window handle is read by
// other threads (to post to it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "programs/windows/panel_layout.h"

namespace orbelune {

class PanelEvents {
 public:
  virtual ~PanelEvents() = default;
  virtual void OnButtonMount() = 0;
  virtual void OnButtonExit() = 0;  // also the menu item "E&xit Orbelune"
  virtual void OnButtonMinimize() = 0;
  virtual void OnButtonHelp() = 0;
  virtual void OnButtonDefrag() = 0;
  virtual void OnMenuShow() = 0;  // also a left click on the icon
  virtual void OnMenuSaveNow() = 0;
  virtual void OnEditDriveLetterDone() = 0;
  virtual void OnSpinEditMaxDone() = 0;
  virtual void OnCheckBoxBigBuffer() = 0;
  virtual void OnComboBoxGpuDone() = 0;
  virtual void OnTimer1() = 0;
  // The window's close button; true lets the window be destroyed.
  virtual bool OnClose() = 0;
  // WM_APP to WM_APP + 2; never passed on to the default procedure.
  virtual void OnAppMessage(uint32_t message, uint64_t wparam, int64_t lparam) = 0;
  // Windows is logging off or shutting down (WM_ENDSESSION going ahead).
  virtual void OnEndSession() = 0;
};

class PanelWindow {
 public:
  explicit PanelWindow(PanelEvents& events);
  ~PanelWindow();
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  // Makes the process DPI aware; call before any window exists.
  static void EnableDpiAwareness();

  // Creates the window hidden, with every control, the icon and Timer1
  // running. False when the window cannot be created.
  bool Create();
  void Destroy();
  void* Handle() const;  // the HWND

  std::string Text(PanelControl control) const;
  void SetText(PanelControl control, const std::string& text);
  int SpinValue() const;  // clamped to kSpinEditMin..kSpinEditMax
  void SetSpinValue(int value);
  bool Checked() const;
  void SetChecked(bool checked);
  int GpuSelectedIndex() const;  // -1 when nothing is selected
  void SetTrayHint(const std::string& hint);

  void ShowPanel();  // visible and in front
  void HidePanel();
  bool Visible() const;
  void StopTimer();

  void ShowMessage(const std::string& text);
  bool ConfirmOkCancel(const std::string& caption, const std::string& text);
  void OpenDocument(const std::u16string& path);

  // Dispatches what is queued now; a quit request seen here stays queued.
  void ProcessMessages();
  // Runs until PostQuitMessage; returns its exit code.
  int Run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Posts WM_APP + 2 to a running copy's panel; false when there is none.
bool AskRunningCopyToShow();

}  // namespace orbelune
