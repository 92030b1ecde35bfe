/*
 * Turns the text of the kernel's mount table into flag bits for one mount point. MountWatch keeps
 * the table open and rereads it whole on each call; MountFlagsIn takes that text line by line, and
 * ParseMountInfoLine cuts a line into its fields. Paths are compared after unescaping, so the
 * caller passes the plain path.
 */
#include "platform/fuse/mount_flags.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "core/posix_abi.h"

namespace orbelune::bridge {

namespace {

// The kernel writes a space, tab, newline or backslash in a path as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      // Three octal digits make one byte: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool HasOption(const std::string& options, const std::string& name) {
  // The added commas let only a whole option match: "ro" is found in "ro,relatime" but not in
  // "errors=remount-ro".
  return ("," + options + ",").find("," + name + ",") != std::string::npos;
}

}  // namespace

bool ParseMountInfoLine(const std::string& line, MountInfoLine* out) {
  // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.size() < 7) return false;
  // The number of optional fields varies, so the dash is searched for from the seventh word on.
  // Without one the distance to the end is 0, and the check below also keeps dash[3] in range.
  const auto dash = std::find(w.begin() + 6, w.end(), "-");
  if (w.end() - dash < 4) return false;
  *out = MountInfoLine{Unescape(w[4]), w[5], dash[1], dash[3]};
  return true;
}

bool MountFlagsIn(const std::string& mountInfo, const std::string& mountPoint, uint32_t* flags) {
  std::istringstream lines(mountInfo);
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    MountInfoLine m;
    if (!ParseMountInfoLine(line, &m) || m.type != kOwnMountType || m.point != mountPoint) {
      continue;
    }
    // Later lines are mounts made later: the topmost one at a point is last.
    *flags = 0;
    if (HasOption(m.options, "ro") || HasOption(m.superOptions, "ro")) {
      *flags |= kPosixMountReadOnly;
    }
    if (HasOption(m.options, "noatime")) {
      *flags |= kPosixMountNoAccessTimes;
    } else if (!HasOption(m.options, "relatime")) {
      *flags |= kPosixMountStrictAccessTimes;
    }
    found = true;
  }
  return found;
}

MountWatch::MountWatch() : fd_(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

MountWatch::~MountWatch() {
  if (fd_ >= 0) close(fd_);
}

bool MountWatch::Read(const std::string& mountPoint, uint32_t* flags) {
  // Without the rewind, a second call would start at the end of the file and find no mounts.
  if (fd_ < 0 || lseek(fd_, 0, SEEK_SET) != 0) return false;
  std::string text;
  char buffer[8192];
  for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  return MountFlagsIn(text, mountPoint, flags);
}

}  // namespace orbelune::bridge
