/*
 * Prints the program's messages to standard error and answers its mount questions by checking the
 * mount point. Between BeginCapture and EndCapture, text passed to ShowMessage is also collected
 * for a command's answer, while device, caption and status lines are only printed. Quitting just
 * records a flag and an exit code for the main loop to read.
 */
#include "programs/linux/linux_panel.h"

#include <iostream>

#include "platform/fuse/path_text.h"
#include "programs/linux/mount_point.h"

namespace orbelune {

LinuxPanel::LinuxPanel(std::string mountPoint, bool allowOther)
    : mountPoint_(std::move(mountPoint)), allowOther_(allowOther) {}

void LinuxPanel::ShowMessage(const std::string& text) {
  std::cerr << "orbelune: " << text << std::endl;
  if (capturing_) captured_ += text + "\n";
}

void LinuxPanel::SetDeviceLabel(const std::string& text) {
  deviceLabel_ = text;
  std::cerr << "orbelune: device: " << text << std::endl;
}

// The caption names the next action, so "Unmount Drive" means the drive is now mounted. The match
// is exact: rewording a caption elsewhere silences its line here.
void LinuxPanel::SetMountButtonCaption(const std::string& text) {
  if (text == "Unmount Drive") std::cerr << "orbelune: mounted at " << mountPoint_ << std::endl;
  if (text == "Mount Drive") std::cerr << "orbelune: unmounted from " << mountPoint_ << std::endl;
}

std::u16string LinuxPanel::MountPointFromPanel() {
  std::u16string wide;
  Utf16FromUtf8(mountPoint_, &wide);  // checked when the arguments were read
  return wide;
}

bool LinuxPanel::PrepareMountPoint(const std::u16string&) {
  // mountPoint_ is the same path in UTF-8.
  const MountPointCheck check = CheckMountPoint(mountPoint_, allowOther_, true);
  // A note is shown but does not stop the mount; only a problem does.
  if (!check.note.empty()) ShowMessage(check.note);
  if (check.problem.empty()) return true;
  ShowMessage(check.problem);
  return false;
}

std::string LinuxPanel::MountFailureText(int result) {
  // Checks again after the failure, this time without the deep part that PrepareMountPoint asks
  // for.
  const MountPointCheck check = CheckMountPoint(mountPoint_, allowOther_, false);
  if (!check.problem.empty()) return check.problem;
  return "cannot mount the drive at " + mountPoint_ + ": FUSE refused the mount (code " +
         std::to_string(result) + "); the message of libfuse above says why.";
}

bool LinuxPanel::PrepareUnmount() {
  const std::vector<std::string> loops = LoopDevicesBelow(mountPoint_);
  if (loops.empty()) return true;
  std::string names;
  // Joins the names with commas: "a" and "b" give "a, b".
  for (const std::string& loop : loops) names += (names.empty() ? "" : ", ") + loop;
  ShowMessage("the drive stays mounted at " + mountPoint_ + ": a loop device reads a file on it (" +
              names +
              ") and would fail from the unmount on, and so would swap or a file system on it. "
              "Take it away first (swapoff or umount, then losetup -d).");
  return false;
}

void LinuxPanel::SetStatusText(const std::string& text) {
  // Adds a space only where the text has none in front, so " ready" and "ready" print alike.
  std::cerr << "orbelune:" << (text.empty() || text[0] != ' ' ? " " : "") << text << std::endl;
}

bool LinuxPanel::AskOkCancel(const std::string& caption, const std::string& text) {
  std::cerr << "orbelune: " << caption << ": " << text << " (confirmed by the command)"
            << std::endl;
  return true;
}

void LinuxPanel::ProcessMessages() {
  // The hook may be unset, and calling an empty std::function throws.
  if (OnProcessMessages) OnProcessMessages();
}

void LinuxPanel::QuitEventLoop(int exitCode) {
  // Nothing stops here: the loop ends when it next tests the flag.
  quit_ = true;
  exitCode_ = exitCode;
}

void LinuxPanel::BeginCapture() {
  capturing_ = true;
  captured_.clear();
}

std::string LinuxPanel::EndCapture() {
  capturing_ = false;
  // The move leaves captured_ unspecified, so the next capture relies on the clear in
  // BeginCapture.
  return std::move(captured_);
}

}  // namespace orbelune
