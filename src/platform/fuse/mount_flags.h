// The mount's own flags as the kernel lists them in /proc/self/mountinfo:
// read-only, and its access-time option. A remount changes them, and makes
// that file poll with POLLPRI.
//
// Threads: each instance's first serving thread makes its watch and reads
// it once; then only the instance's watcher thread touches it.
#pragma once

#include <cstdint>
#include <string>

namespace orbelune::bridge {

// The type the bridge's mounts carry in the mount table (its subtype).
inline constexpr char kOwnMountType[] = "fuse.orbelune";

// One line of a mountinfo file: the mount point (unescaped), its own
// options, the file system type and the superblock's options. False for a
// line of another shape.
struct MountInfoLine {
  std::string point;
  std::string options;
  std::string type;
  std::string superOptions;
};
bool ParseMountInfoLine(const std::string& line, MountInfoLine* out);

// The kPosixMount* flags of the topmost mount of this program at mountPoint
// (a resolved path) in the text of a mountinfo file; false when there is none.
bool MountFlagsIn(const std::string& mountInfo, const std::string& mountPoint, uint32_t* flags);

class MountWatch {
 public:
  MountWatch();
  ~MountWatch();
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // To poll for POLLPRI; -1 when the file cannot be opened.
  int Fd() const { return fd_; }
  // The flags now (as MountFlagsIn); reading the file also clears the change
  // that made it poll.
  bool Read(const std::string& mountPoint, uint32_t* flags);

 private:
  int fd_ = -1;
};

}  // namespace orbelune::bridge
