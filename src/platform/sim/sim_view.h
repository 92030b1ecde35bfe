// A control panel for tests: records everything the logic shows, answers
// dialogs from a script, and holds the controls' values.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "app/panel_view.h"

namespace orbelune {

class SimView : public PanelView {
 public:
  // Controls, as the form gives them.
  std::u16string DriveLetter = u"V";
  int32_t SpinEditMax = 97;
  bool BigBuffer = false;
  int32_t GpuItemIndex = -1;
  std::string StatusText;
  std::string TrayHint = "Quillmark Orbelune";
  std::string MountButtonCaption = "Mount / Unmount Drive";
  std::string DriveLetterNote;
  std::string DeviceLabel;
  bool Visible = true;
  bool TimerRunning = true;
  std::u16string MountPoint = u"V:\\";  // what MountPointFromPanel answers

  // Every message, dialog (caption + "|" + text) and event, in order.
  std::vector<std::string> Messages;
  std::vector<std::string> Dialogs;
  std::vector<std::string> Events;
  std::vector<std::u16string> OpenedDocuments;
  int QuitCode = -1;

  // Answers of the OK/Cancel dialogs in order; OK when the script runs out.
  std::deque<bool> DialogAnswers;
  // A message makes PrepareUnmount show it and refuse the unmount.
  std::string UnmountRefusal;

  void ShowMessage(const std::string& text) override;
  void SetDeviceLabel(const std::string& text) override { DeviceLabel = text; }
  void SetMountButtonCaption(const std::string& text) override { MountButtonCaption = text; }
  void SetDriveLetterNote(const std::string& text) override { DriveLetterNote = text; }
  std::u16string MountPointFromPanel() override { return MountPoint; }
  bool PrepareUnmount() override;

  std::u16string DriveLetterText() override { return DriveLetter; }
  void SetDriveLetterText(const std::u16string& text) override { DriveLetter = text; }
  int32_t SpinEditMaxValue() override { return SpinEditMax; }
  void SetSpinEditMaxValue(int32_t value) override { SpinEditMax = value; }
  bool BigBufferChecked() override { return BigBuffer; }
  void SetBigBufferChecked(bool checked) override { BigBuffer = checked; }
  int32_t GpuSelectedIndex() override { return GpuItemIndex; }

  void SetStatusText(const std::string& text) override { StatusText = text; }
  void SetTrayHint(const std::string& text) override { TrayHint = text; }

  bool PanelVisible() override { return Visible; }
  void SetPanelVisible(bool visible) override;
  void BringToFront() override { Events.push_back("front"); }
  void StopTimer() override;
  bool AskOkCancel(const std::string& caption, const std::string& text) override;
  void ProcessMessages() override { Events.push_back("process messages"); }
  void QuitEventLoop(int exitCode) override;
  void OpenDocument(const std::u16string& path) override { OpenedDocuments.push_back(path); }
};

}  // namespace orbelune
