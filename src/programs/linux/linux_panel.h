// The Linux program's stand-in for the control panel: a terminal view. Every
// message, the device line and the status line go to standard error; the
// settings controls are plain values; dialogs are answered OK, because on
// Linux they only arise from a command the user typed (stop, defrag).
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/panel_view.h"

namespace orbelune {

class LinuxPanel : public PanelView {
 public:
  // allowOther: the drive is mounted for every user (checked before each mount).
  LinuxPanel(std::string mountPoint, bool allowOther);

  void ShowMessage(const std::string& text) override;
  void SetDeviceLabel(const std::string& text) override;
  void SetMountButtonCaption(const std::string& text) override;
  void SetDriveLetterNote(const std::string&) override {}  // drive letters do not apply
  std::u16string MountPointFromPanel() override;
  // The directory's checks (mount_point.h) before each mount; a dead mount of
  // a killed copy is cleared, and said so.
  bool PrepareMountPoint(const std::u16string& mountPoint) override;
  // The real reason when the checks find one now, else the bridge's code.
  std::string MountFailureText(int result) override;
  // Refused while a loop device reads a file on the drive, naming it.
  bool PrepareUnmount() override;

  std::u16string DriveLetterText() override { return driveLetter_; }
  void SetDriveLetterText(const std::u16string& text) override { driveLetter_ = text; }
  int32_t SpinEditMaxValue() override { return spinEditMax_; }
  void SetSpinEditMaxValue(int32_t value) override { spinEditMax_ = value; }
  bool BigBufferChecked() override { return bigBuffer_; }
  void SetBigBufferChecked(bool checked) override { bigBuffer_ = checked; }
  int32_t GpuSelectedIndex() override { return -1; }

  void SetStatusText(const std::string& text) override;
  void SetTrayHint(const std::string&) override {}
  bool PanelVisible() override { return true; }
  void SetPanelVisible(bool) override {}
  void BringToFront() override {}
  void StopTimer() override { timerRunning_ = false; }
  bool AskOkCancel(const std::string& caption, const std::string& text) override;
  void ProcessMessages() override;
  void QuitEventLoop(int exitCode) override;
  void OpenDocument(const std::u16string&) override {}

  // Collects the messages shown while a command runs, for its answer.
  void BeginCapture();
  std::string EndCapture();

  // Runs when the program asks to process pending messages (the store's
  // failure reports).
  std::function<void()> OnProcessMessages;

  const std::string& DeviceLabel() const { return deviceLabel_; }
  const std::string& MountPoint() const { return mountPoint_; }
  bool TimerRunning() const { return timerRunning_; }
  bool QuitRequested() const { return quit_; }
  int ExitCode() const { return exitCode_; }

 private:
  std::string mountPoint_;
  bool allowOther_;
  std::string deviceLabel_;
  std::u16string driveLetter_ = u"V";
  int32_t spinEditMax_ = 97;
  bool bigBuffer_ = false;
  bool timerRunning_ = true;
  bool quit_ = false;
  int exitCode_ = 0;
  bool capturing_ = false;
  std::string captured_;
};

}  // namespace orbelune
