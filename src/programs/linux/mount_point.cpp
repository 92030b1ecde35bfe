/*
 * Finds out whether the drive may be mounted at a directory and, if not, words the reason and the
 * remedy for the user. CheckMountPoint starts with stat: when that fails, the mount table tells a
 * dead mount of this program from other trouble, and a cleared mount leads to one second check.
 * When stat works, the tests run from the directory itself to the needs of users other than root
 * and then the FUSE device, and the first failure ends them. LoopDevicesBelow stands apart and
 * reads the kernel's block device directory. Both resolve the path first, because the kernel lists
 * resolved paths. Nothing is kept between calls.
 */
#include "programs/linux/mount_point.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fuse/mount_flags.h"

// POSIX leaves this declaration to the program. It hands fusermount3 the same environment as this
// process.
extern char** environ;

namespace orbelune {

namespace {

// Where libfuse and Debian put the helper; the PATH is looked at after them.
constexpr const char* kFusermountDirs[] = {"/usr/bin", "/bin"};
constexpr const char* kFusermount = "fusermount3";
constexpr const char* kFuseConf = "/etc/fuse.conf";
constexpr const char* kFuseDevice = "/dev/fuse";

using bridge::kOwnMountType;
using bridge::MountInfoLine;
using bridge::ParseMountInfoLine;

// With found false, nothing is mounted exactly at the point and type is empty.
struct MountEntry {
  bool found = false;
  std::string type;
};

// The mount on top at `point` (an absolute path without symbolic links).
MountEntry MountAt(const std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  MountEntry entry;
  // The loop does not stop at a match: with two mounts stacked on one point, the one listed last
  // overwrites the earlier one.
  for (std::string line; std::getline(in, line);) {
    MountInfoLine m;
    // The whole path must be equal, so a mount on a parent directory does not count.
    if (!ParseMountInfoLine(line, &m) || m.point != point) continue;
    entry.found = true;
    entry.type = m.type;
  }
  return entry;
}

// The absolute path without symbolic links. A dead mount cannot be resolved
// itself, so then its parent is, and the last name is added.
std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  // Without the trim, "/mnt/drive/" would give an empty last name. Trimmed, it splits into "/mnt"
  // and "drive". A lone "/" is kept.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  // A bare name lies in the working directory; a slash at position 0 means the parent is the root,
  // where substr would give an empty string.
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // With the parent unresolvable too, the trimmed text is the best there is; it may still be
  // relative.
  if (realpath(parent.c_str(), resolved) == nullptr) return trimmed;
  const std::string base = resolved;
  // The root already ends in a slash, so "/drive" must not become "//drive", which would match no
  // line of the mount table.
  return base == "/" ? "/" + name : base + "/" + name;
}

// A directory can pass the X_OK test as well, hence the check for a regular file. stat follows
// symbolic links, so a link to the program counts.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// fusermount3 as libfuse finds it, or empty.
std::string FindFusermount() {
  std::vector<std::string> dirs(std::begin(kFusermountDirs), std::end(kFusermountDirs));
  const char* pathVariable = getenv("PATH");
  // A std::string must not be built from a null pointer, which getenv returns when PATH is unset.
  std::istringstream path(pathVariable != nullptr ? pathVariable : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    // An empty element of PATH is passed over, so the working directory is not searched on its
    // account.
    if (!dir.empty()) dirs.push_back(dir);
  }
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + kFusermount;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

// fusermount3 lets users pass allow_other only with this line.
bool FuseConfAllowsOther() {
  // A file that cannot be opened yields no lines, and the answer is then no.
  std::ifstream in(kFuseConf);
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find_first_not_of(" \t");
    const size_t end = line.find_last_not_of(" \t\r");
    // The trimmed line must match as a whole, so a commented-out "#user_allow_other" does not
    // count. For two leading spaces and a trailing carriage return, start is 2 and end is 17,
    // which gives the 16 characters of the word.
    if (start != std::string::npos && line.substr(start, end - start + 1) == "user_allow_other")
      return true;
  }
  return false;
}

// 0 when empty, else the errno of the look or ENOTEMPTY.
int EmptyDirectoryError(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return errno;
  int error = 0;
  while (const dirent* entry = readdir(dir)) {
    // Hidden files count as content; just the two entries for the directory itself and its parent
    // are passed over.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      error = ENOTEMPTY;
      break;
    }
  }
  closedir(dir);
  return error;
}

// Takes a dead mount off the path: root directly, anyone else through
// fusermount3, which allows it for the user who mounted it. Lazily, so that a
// shell still standing in it does not keep the path blocked.
bool ClearDeadMount(const std::string& point, std::string* why) {
  if (geteuid() == 0) {
    if (umount2(point.c_str(), MNT_DETACH) == 0) return true;
    *why = std::strerror(errno);
    return false;
  }
  const std::string fusermount = FindFusermount();
  if (fusermount.empty()) {
    *why = std::string(kFusermount) + " is not installed";
    return false;
  }
  std::vector<std::string> args = {fusermount, "-u", "-z", point};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn. No shell is
  // involved, and a mount point with spaces needs no quoting.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] has to be the path found above. It returns the
  // error number itself, not through errno.
  const int spawned = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    *why = std::strerror(spawned);
    return false;
  }
  int status = 0;
  // A signal may interrupt the wait; it is then taken up again, so that the helper is reaped and
  // its status read.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *why = std::string(kFusermount) + " -u -z refused";
  return false;
}

}  // namespace

// An empty problem in the result is the go-ahead. The order of the tests matters: each message
// assumes that the earlier tests passed.
MountPointCheck CheckMountPoint(const std::string& path, bool allowOther, bool clearDeadMount) {
  MountPointCheck check;
  const std::string cannot = "cannot mount the drive at " + path + ": ";
  // Returns a copy of check, so noDirectory has to be set before this is called.
  auto fail = [&](const std::string& reason) {
    check.problem = cannot + reason;
    return check;
  };
  const bool root = geteuid() == 0;

  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Kept at once, since the calls below may change errno.
    const int error = errno;
    check.noDirectory = error == ENOENT || error == ENOTDIR;
    if (error == ENOENT)
      return fail("it does not exist. Create it (mkdir -p " + path +
                  ") or give an existing empty directory.");
    if (error == ENOTDIR)
      return fail("a part of the path is not a directory. Give the path of an empty directory.");
    const std::string point = Canonical(path);
    // A dead FUSE mount makes stat fail with ENOTCONN, yet its line is still in the mount table,
    // so the type can be read there.
    const MountEntry mounted = MountAt(point);
    // A FUSE mount whose server is gone: cleared only when it is this
    // program's own kind.
    if (error == ENOTCONN && mounted.type == kOwnMountType) {
      // Reached when the caller forbids clearing, and on the second pass when another dead mount
      // lay under the first.
      if (!clearDeadMount) return fail("a dead mount of an earlier copy is still there.");
      std::string why;
      if (!ClearDeadMount(point, &why)) {
        return fail(
            "a copy that was killed left a dead mount there, and it could not be "
            "cleared (" +
            why + "). Clear it (fusermount3 -u -z " + path + ", or umount -l " + path +
            " as root) and start again.");
      }
      // The directory under the mount has not been looked at yet, so all the tests run again.
      // Passing false limits this to one repetition. The note is set even if the second check
      // finds a problem.
      MountPointCheck after = CheckMountPoint(path, allowOther, false);
      after.note = "cleared the dead mount at " + path + " left by a copy that was killed";
      return after;
    }
    // Has to come before the plain EACCES case: a FUSE mount of another user can refuse stat too,
    // and the advice is different then.
    if (mounted.found) {
      return fail("a file system of type " + mounted.type + " is mounted there and " +
                  (error == ENOTCONN ? "no longer answers"
                                     : "refuses you (" + std::string(std::strerror(error)) + ")") +
                  ". Unmount it (fusermount3 -u -z " + path + ", or umount -l " + path +
                  " as root) or give another directory.");
    }
    if (error == EACCES)
      return fail("you may not look into it (permission denied). Use a directory of your own.");
    return fail(std::string(std::strerror(error)) + ".");
  }
  if (!S_ISDIR(st.st_mode)) {
    check.noDirectory = true;
    return fail("it is not a directory. Give an empty directory.");
  }
  // stat worked, so a mount found here is alive. This comes before the test for emptiness, which
  // would otherwise list the mounted file system's files.
  const MountEntry mounted = MountAt(Canonical(path));
  if (mounted.found) {
    return fail("something is mounted there already (" +
                (mounted.type == kOwnMountType ? "another drive of this program"
                                               : "a file system of type " + mounted.type) +
                "). Unmount it first, or give another directory.");
  }
  const int emptyError = EmptyDirectoryError(path);
  if (emptyError == ENOTEMPTY)
    return fail(
        "it is not empty, and its files would be hidden while the drive is mounted. "
        "Give an empty directory.");
  if (emptyError != 0) return fail(std::string(std::strerror(emptyError)) + ".");
  if (!root && access(path.c_str(), W_OK) != 0)
    return fail(
        "you may not write to it, which FUSE asks of a user's mount point. Use a "
        "directory of your own.");

  // Users other than root mount through libfuse's setuid helper.
  if (!root && FindFusermount().empty())
    return fail(
        "fusermount3, which mounts FUSE file systems for users other than root, is not "
        "installed. Install the package fuse3 (apt install fuse3).");
  if (!root && allowOther && !FuseConfAllowsOther())
    return fail(
        "--allow-other needs the line user_allow_other in /etc/fuse.conf, which only "
        "root may add. Add it, or mount without --allow-other: the drive is then yours "
        "alone.");

  // Opening is the real test: the device node can exist while the module is not loaded or the
  // permissions are missing. The descriptor serves no other purpose and is closed below.
  const int fd = open(kFuseDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return fail(std::string(kFuseDevice) + " cannot be opened (" + std::strerror(error) +
                "). Load the FUSE kernel module (modprobe fuse, as root) and make " + kFuseDevice +
                " readable and writable for you; in a container, pass the device in "
                "(for example --device /dev/fuse).");
  }
  close(fd);
  return check;
}

std::vector<std::string> LoopDevicesBelow(const std::string& mountPoint,
                                          const std::string& sysBlock) {
  std::vector<std::string> found;
  std::string prefix = Canonical(mountPoint);
  // The slash keeps neighbours out: "/mnt/drive/" is no prefix of "/mnt/drive2/a.img", while
  // "/mnt/drive" would be.
  if (prefix != "/") prefix += '/';
  DIR* dir = opendir(sysBlock.c_str());
  // A directory that cannot be read gives the same empty list as no device found.
  if (dir == nullptr) return found;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("loop", 0) != 0) continue;
    // Present only while the device is attached; the kernel's own path of
    // the file, " (deleted)" added once it has no name.
    std::ifstream in(sysBlock + "/" + name + "/loop/backing_file");
    std::string file;
    // A device that is not attached has no such file, so getline fails and the device is skipped.
    if (!std::getline(in, file) || file.rfind(prefix, 0) != 0) continue;
    found.push_back("/dev/" + name + " (" + file + ")");
  }
  closedir(dir);
  // readdir promises no order. The sort is by text, so loop10 comes before loop2.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace orbelune
