#include "programs/windows/panel_shell.h"

#include <exception>
#include <new>

#include "programs/windows/panel_layout.h"

namespace orbelune {

template <typename F>
void PanelShell::Run(F&& handler, bool beforeStart) {
  if (form_ == nullptr || view_ == nullptr || (!started_ && !beforeStart)) return;
  try {
    handler(*form_);
  } catch (const std::bad_alloc&) {
    view_->ShowMessage("Not enough memory for this action.");
  } catch (const std::exception&) {
    // A handler that failed leaves the program running; nothing to add.
  }
}

void PanelShell::FinishStart() {
  started_ = true;
  // The panel is shown when the event loop starts.
  view_->SetPanelVisible(true);
  Run([](TFormVRAM& f) { f.FormShow(); });
  if (showRequested_) {
    showRequested_ = false;
    Run([](TFormVRAM& f) { f.ShowPanel(); });
  }
}

void PanelShell::OnButtonMount() {
  Run([](TFormVRAM& f) { f.ToggleMount(); });
}
void PanelShell::OnButtonExit() {
  Run([](TFormVRAM& f) { f.ButtonExitClick(); });
}
void PanelShell::OnButtonMinimize() {
  Run([](TFormVRAM& f) { f.ButtonMinimizeClick(); });
}
void PanelShell::OnButtonHelp() {
  Run([](TFormVRAM& f) { f.ButtonHelpClick(); });
}
void PanelShell::OnButtonDefrag() {
  Run([](TFormVRAM& f) { f.ButtonDefragClick(); });
}
void PanelShell::OnMenuShow() {
  Run([](TFormVRAM& f) { f.ShowPanel(); });
}
void PanelShell::OnMenuSaveNow() {
  Run([](TFormVRAM& f) { f.SaveImageFromPanel(true); });
}
void PanelShell::OnEditDriveLetterDone() {
  Run([](TFormVRAM& f) { f.EditDriveLetterEditingDone(); });
}
void PanelShell::OnSpinEditMaxDone() {
  Run([](TFormVRAM& f) { f.SpinEditMaxEditingDone(); });
}
void PanelShell::OnCheckBoxBigBuffer() {
  Run([](TFormVRAM& f) { f.CheckBoxBigBufferClick(); });
}
void PanelShell::OnComboBoxGpuDone() {
  Run([](TFormVRAM& f) { f.ComboBoxGPUEditingDone(); });
}
void PanelShell::OnTimer1() {
  Run([](TFormVRAM& f) {
    f.RefreshStatus();
    f.SaveImageFromPanel(false);
  });
}

bool PanelShell::OnClose() {
  bool destroy = false;
  Run([&destroy](TFormVRAM& f) { destroy = f.FormClose() == TFormVRAM::CloseAction::kFree; });
  // Closing the panel for good ends the program, as closing a main form does.
  if (destroy) view_->QuitEventLoop(0);
  return destroy;
}

void PanelShell::OnAppMessage(uint32_t message, uint64_t wparam, int64_t lparam) {
  if (!started_ && message == kMsgShowPanel) {
    // A second copy asked while a start message box was up: the user wants
    // the panel once it exists for real.
    showRequested_ = true;
    return;
  }
  // A store report may arrive while the first mount is still under way.
  Run([&](TFormVRAM& f) { f.WndProc(message, wparam, lparam); }, message == kMsgStoreReport);
}

void PanelShell::OnEndSession() {
  Run([](TFormVRAM& f) { f.FormDestroy(); });
}

}  // namespace orbelune
