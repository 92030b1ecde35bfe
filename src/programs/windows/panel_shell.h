// Hands the panel window's events to the program object. Until the start
// steps are done, the icon's menu, the timer and the buttons wait (they would
// act on a half-started program); a store report is taken at once, and a
// second copy's request to show the panel is kept and honoured when the
// start is done. Nothing thrown escapes into the window procedure, which the
// system calls. Main thread only.
#pragma once

#include "app/form_vram.h"
#include "app/panel_view.h"
#include "programs/windows/panel_window.h"

namespace orbelune {

class PanelShell final : public PanelEvents {
 public:
  // The view is set after the window exists, as the window needs the shell.
  void SetView(PanelView* view) { view_ = view; }
  void Attach(TFormVRAM* form) { form_ = form; }
  // The start steps have succeeded: the panel is shown, and a show request
  // that came while starting brings it to the front.
  void FinishStart();
  // The event loop has ended: from here on nothing reaches the program
  // object; the program destroys it itself.
  void Stop() { started_ = false; }

  void OnButtonMount() override;
  void OnButtonExit() override;
  void OnButtonMinimize() override;
  void OnButtonHelp() override;
  void OnButtonDefrag() override;
  void OnMenuShow() override;
  void OnMenuSaveNow() override;
  void OnEditDriveLetterDone() override;
  void OnSpinEditMaxDone() override;
  void OnCheckBoxBigBuffer() override;
  void OnComboBoxGpuDone() override;
  void OnTimer1() override;
  bool OnClose() override;
  void OnAppMessage(uint32_t message, uint64_t wparam, int64_t lparam) override;
  void OnEndSession() override;

 private:
  template <typename F>
  void Run(F&& handler, bool beforeStart = false);

  PanelView* view_ = nullptr;
  TFormVRAM* form_ = nullptr;
  bool started_ = false;
  bool showRequested_ = false;  // WM_APP + 2 seen before the start was done
};

}  // namespace orbelune
