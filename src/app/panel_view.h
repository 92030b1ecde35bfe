// What the program's logic reads and writes on its control panel. The Windows
// program implements it with a real window, the Linux program with a terminal
// view, tests with a recorder. Every call comes from the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "adapter/mount_view.h"
#include "store/vram_store.h"

namespace orbelune {

class PanelView : public StoreView, public MountView {
 public:
  // One modal message box with an OK button, for the store, the binding and
  // the panel alike.
  void ShowMessage(const std::string& text) override = 0;

  // EditDriveLetter.
  virtual std::u16string DriveLetterText() = 0;
  virtual void SetDriveLetterText(const std::u16string& text) = 0;
  // SpinEditMax (kMinVramPercent to kMaxVramPercent).
  virtual int32_t SpinEditMaxValue() = 0;
  virtual void SetSpinEditMaxValue(int32_t value) = 0;
  // CheckBoxBigBuffer.
  virtual bool BigBufferChecked() = 0;
  virtual void SetBigBufferChecked(bool checked) = 0;
  // ComboBoxGPU's selected index (-1 when none).
  virtual int32_t GpuSelectedIndex() = 0;

  // StatusBar1's simple text and TrayIcon1's hint.
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetTrayHint(const std::string& text) = 0;

  // The panel on screen or not. Set* only changes what is shown: the logic
  // runs FormHide/FormShow itself.
  virtual bool PanelVisible() = 0;
  virtual void SetPanelVisible(bool visible) = 0;
  virtual void BringToFront() = 0;

  // Timer1 stops for good (shutdown).
  virtual void StopTimer() = 0;
  // A modal warning with OK and Cancel; true only for OK.
  virtual bool AskOkCancel(const std::string& caption, const std::string& text) = 0;
  // Lets the event loop handle what is pending, once.
  virtual void ProcessMessages() = 0;
  // Ends the event loop (PostQuitMessage).
  virtual void QuitEventLoop(int exitCode) = 0;
  // Opens a document with the system's default action; failures stay silent.
  virtual void OpenDocument(const std::u16string& path) = 0;
};

}  // namespace orbelune
