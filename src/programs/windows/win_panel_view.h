// PanelView over the native panel window: what the program's logic reads and
// writes on the panel becomes control text, values and message boxes.
// Main thread only.
#pragma once

#include "app/panel_view.h"
#include "programs/windows/panel_window.h"

namespace orbelune {

// Keeps no copy of the panel's state: getters ask the window afresh, so a value can differ between
// two calls once the user edits a control.
class WinPanelView final : public PanelView {
 public:
  explicit WinPanelView(PanelWindow& window) : window_(window) {}

  void ShowMessage(const std::string& text) override { window_.ShowMessage(text); }
  void SetDeviceLabel(const std::string& text) override;
  void SetMountButtonCaption(const std::string& text) override;
  void SetDriveLetterNote(const std::string& text) override;
  std::u16string MountPointFromPanel() override;

  std::u16string DriveLetterText() override;
  void SetDriveLetterText(const std::u16string& text) override;
  // The window clamps to kSpinEditMin..kSpinEditMax, so a number set outside that range does not
  // read back unchanged.
  int32_t SpinEditMaxValue() override { return window_.SpinValue(); }
  void SetSpinEditMaxValue(int32_t value) override { window_.SetSpinValue(value); }
  bool BigBufferChecked() override { return window_.Checked(); }
  void SetBigBufferChecked(bool checked) override { window_.SetChecked(checked); }
  // -1 means no selection, so test for it before using the result as an index.
  int32_t GpuSelectedIndex() override { return window_.GpuSelectedIndex(); }

  void SetStatusText(const std::string& text) override;
  void SetTrayHint(const std::string& text) override { window_.SetTrayHint(text); }

  bool PanelVisible() override { return window_.Visible(); }
  void SetPanelVisible(bool visible) override;
  // Same call as SetPanelVisible(true), so a hidden panel becomes visible too.
  void BringToFront() override { window_.ShowPanel(); }
  void StopTimer() override { window_.StopTimer(); }
  bool AskOkCancel(const std::string& caption, const std::string& text) override {
    return window_.ConfirmOkCancel(caption, text);
  }
  // PanelEvents handlers can run before this returns, so callers must expect re-entry.
  void ProcessMessages() override { window_.ProcessMessages(); }
  void QuitEventLoop(int exitCode) override;
  void OpenDocument(const std::u16string& path) override { window_.OpenDocument(path); }

 private:
  // Not owned; the window must outlive this view.
  PanelWindow& window_;
};

}  // namespace orbelune
