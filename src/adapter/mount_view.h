// What the mount toggle shows and reads: the panel on Windows, the terminal on
// Linux. All calls come from the main thread.
#pragma once

#include <string>

namespace orbelune {

class MountView {
 public:
  virtual ~MountView() = default;
  // A message the user must see (a message box with OK on Windows).
  virtual void ShowMessage(const std::string& text) = 0;
  virtual void SetMountButtonCaption(const std::string& text) = 0;
  // The note beside the drive letter.
  virtual void SetDriveLetterNote(const std::string& text) = 0;
  // The mount point to use next: the drive letter followed by ":\" on
  // Windows, a directory path on Linux.
  virtual std::u16string MountPointFromPanel() = 0;

  // Runs before each mount attempt. The Linux program checks the directory
  // here and clears a dead mount of its own kind; false (after a message)
  // means the attempt is not made.
  virtual bool PrepareMountPoint(const std::u16string& /*mountPoint*/) { return true; }
  // The text for a failed mount; empty keeps the driver library's own text.
  virtual std::string MountFailureText(int /*result*/) { return {}; }
  // Runs before each unmount the user asks for, not the one at shutdown.
  // The Linux program refuses while a loop device reads a file on the drive:
  // the unmount ends the connection that file goes through. false (after a
  // message) keeps the drive mounted.
  virtual bool PrepareUnmount() { return true; }
};

}  // namespace orbelune
