// What stands between the Linux program and a mount at a directory, found
// before each mount so that a failure names the real reason and what to do:
// the directory (missing, not a directory, already mounted, not empty, not
// writable), fusermount3, user_allow_other for --allow-other, and /dev/fuse.
// A dead mount left at the directory by a copy of this program that was
// killed ("Transport endpoint is not connected") is cleared on the way.
//
// Threads: main thread only.
#pragma once

#include <string>
#include <vector>

namespace orbelune {

struct MountPointCheck {
  // What is wrong and what to do, for the user; empty when the mount may go
  // ahead.
  std::string problem;
  // Said even when all is well: a dead mount was cleared.
  std::string note;
  // The path names no directory at all (missing, or not a directory): a
  // mistake whatever else runs.
  bool noDirectory = false;
};

// clearDeadMount: unmount a dead mount of this program found at the path
// (only one whose type in /proc/self/mountinfo is this program's).
MountPointCheck CheckMountPoint(const std::string& path, bool allowOther, bool clearDeadMount);

// The loop devices whose backing file lies below the mount point, each as
// "/dev/loopN (FILE)", from sysBlock/loop*/loop/backing_file.
std::vector<std::string> LoopDevicesBelow(const std::string& mountPoint,
                                          const std::string& sysBlock = "/sys/block");

}  // namespace orbelune
