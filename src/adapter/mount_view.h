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
};

}  // namespace orbelune
