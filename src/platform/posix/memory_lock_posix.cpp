#include "platform/posix/memory_lock_posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#ifndef PR_SET_IO_FLUSHER
#define PR_SET_IO_FLUSHER 57  // Linux 5.6; older headers lack the name
#endif

namespace orbelune {

namespace {

constexpr int kCapIpcLock = 14;
constexpr int kCapSysResource = 24;

// Whether the process holds the capability now (CapEff in /proc/self/status).
bool HasCapability(int bit) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> bit) & 1u;
  }
  return false;
}

std::string LimitText(rlim_t limit) {
  if (limit == RLIM_INFINITY) return "unlimited";
  return std::to_string(limit / 1024) + " KiB";
}

// A step refused with `error`: both optional steps need CAP_SYS_RESOURCE.
std::string Refused(const std::string& step, int error) {
  std::string why = "cannot " + step + ": " + strerror(error);
  if (!HasCapability(kCapSysResource)) why += " (it needs CAP_SYS_RESOURCE)";
  return why + "; going on without it";
}

}  // namespace

MemoryLockOutcome LockProgramMemory() {
  MemoryLockOutcome out;
  rlimit limit{};
  getrlimit(RLIMIT_MEMLOCK, &limit);
  const bool unbounded = limit.rlim_cur == RLIM_INFINITY || HasCapability(kCapIpcLock);
  if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
    out.locked = true;
    out.notes.push_back("memory locked: the program's pages stay in RAM");
    // MCL_FUTURE also holds every later mapping to the limit: the device's
    // buffers of a runtime on the processor, the cache slots, file blocks.
    if (!unbounded) {
      out.notes.push_back("at most " + LimitText(limit.rlim_cur) +
                          " may be locked (ulimit -l; LimitMEMLOCK= in a systemd unit): memory "
                          "the drive needs beyond that cannot be had, so it may fail to start "
                          "or refuse writes");
    }
  } else {
    const int error = errno;
    std::string why =
        "cannot lock the program's memory (mlockall): " + std::string(strerror(error));
    if (!unbounded) {
      why += "; this user may lock " + LimitText(limit.rlim_cur) +
             " (ulimit -l; LimitMEMLOCK=infinity in a systemd unit), or run as root";
    }
    out.notes.push_back(why);
    return out;  // the start fails: the rest would serve nothing
  }

  // Requests the drive serves for swap must not wait for reclaim that writes
  // to swap: the flag makes the kernel allocate for this process without
  // starting I/O.
  if (prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) == 0) {
    out.notes.push_back("marked as an I/O flusher: its allocations do not recurse into reclaim");
  } else {
    out.notes.push_back(Refused("mark the program as an I/O flusher (PR_SET_IO_FLUSHER)", errno));
  }

  // The drive's end takes every swapped page with it: the OOM killer must
  // choose any other process first.
  const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  const char value[] = "-1000";
  if (fd >= 0 && write(fd, value, sizeof(value) - 1) == static_cast<ssize_t>(sizeof(value) - 1)) {
    out.notes.push_back("OOM score adjustment -1000: the OOM killer passes over it");
  } else {
    out.notes.push_back(
        Refused("set the OOM score adjustment to -1000 (/proc/self/oom_score_adj)", errno));
  }
  if (fd >= 0) close(fd);
  return out;
}

}  // namespace orbelune
