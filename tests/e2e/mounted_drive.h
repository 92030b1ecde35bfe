// Runs the orbelune program on a fresh temporary directory and waits for the
// drive to appear there; stops it with SIGTERM. Tests then use plain POSIX
// calls on the mount.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbelune::e2e {

inline bool IsMounted(const std::string& dir) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == dir && line.find("fuse.orbelune") != std::string::npos) return true;
  }
  return false;
}

// Mounted: listed and answering (a dead mount is listed too); unmounted: not
// listed.
inline bool WaitFor(bool mounted, const std::string& dir, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    struct stat st {};
    if (IsMounted(dir) == mounted && (!mounted || stat(dir.c_str(), &st) == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Polls `done` until it holds, for a minute at most: the bound only stops a
// test that would wait for ever; a busy machine just takes longer to get there.
template <typename F>
bool WaitUntil(F&& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class MountedDrive {
 public:
  // Why the drive cannot run here, or empty.
  static std::string Unavailable() {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    return {};
  }

  MountedDrive() = default;
  MountedDrive(const MountedDrive&) = delete;
  MountedDrive& operator=(const MountedDrive&) = delete;
  // A test that fails half way must not leave its drive running: ctest would
  // wait for it until the timeout.
  ~MountedDrive() {
    if (pid_ > 0) {
      Stop();
    } else if (killed_) {
      // Killed and never started again: its dead mount goes too.
      umount2(dir_.c_str(), MNT_DETACH);
      RemoveDirectories();
      ForgetLog();
    }
  }

  bool Start(const std::vector<std::string>& extra) {
    char pattern[] = "/tmp/orbelune-e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir_ = pattern;
    // A private socket and settings folder: another drive of the same user
    // must not answer for this one (only one copy runs per control socket).
    // Set in this process too, so the commands a test sends reach this drive.
    home_ = dir_ + ".home";
    if (mkdir(home_.c_str(), 0700) != 0) return false;
    return Launch(extra);
  }

  // After Kill: a new copy on the same directory, socket and settings.
  bool Restart(const std::vector<std::string>& extra) { return pid_ <= 0 && Launch(extra); }

  // SIGKILL: the program ends at once and leaves a dead mount behind.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    killed_ = true;
  }

 private:
  bool Launch(const std::vector<std::string>& extra) {
    killed_ = false;
    log_ = dir_ + ".log";
    setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    std::vector<std::string> args = {ORBELUNE_PROGRAM, "--device-type", "any"};
    // A drive never takes its size or its number of serving threads from the
    // machine: that would make a test depend on how much memory or how many
    // cores the machine has.
    if (std::find(extra.begin(), extra.end(), "--size") == extra.end())
      args.insert(args.end(), {"--size", "256M"});
    if (std::find(extra.begin(), extra.end(), "--threads") == extra.end())
      args.insert(args.end(), {"--threads", "2"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir_);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ <= 0) return false;
    // Up to a minute for the device, unless the program gives up first.
    for (int second = 0; second < 60; ++second) {
      if (WaitFor(true, dir_, 1)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
    }
    return false;
  }

 public:
  // SIGTERM, and the program's exit status (-1 when it did not end normally).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    WaitFor(false, dir_);
    RemoveDirectories();
    ForgetLog();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Holds the program still (SIGSTOP, waited for): what the kernel sends it
  // meanwhile queues up unread. StopFrozen then asks it to stop before it
  // runs again, so it meets the stop and the queued requests at once.
  void Freeze() {
    if (pid_ <= 0) return;
    kill(pid_, SIGSTOP);
    int status = 0;
    waitpid(pid_, &status, WUNTRACED);
  }
  int StopFrozen() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);
    return Stop();
  }

  // Unmounts, then ends the program at once: for a drive whose own shutdown
  // is not under test (it pauses a second for the driver library).
  void Discard() {
    if (pid_ <= 0) return;
    if (IsMounted(dir_)) Toggle(false);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (IsMounted(dir_)) umount2(dir_.c_str(), MNT_DETACH);
    RemoveDirectories();
    ForgetLog();
  }

  // SIGUSR1 makes the program unmount or mount again.
  bool Toggle(bool expectMounted) {
    kill(pid_, SIGUSR1);
    return WaitFor(expectMounted, dir_);
  }

  // What the program wrote on standard error; still there after Stop.
  std::string Log() const {
    if (log_.empty()) return finalLog_;
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const std::string& Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  // Keeps the text for the test's messages and leaves nothing in /tmp.
  void ForgetLog() {
    finalLog_ = Log();
    unlink(log_.c_str());
    log_.clear();
  }

  void RemoveDirectories() {
    rmdir(dir_.c_str());
    std::filesystem::remove_all(home_);
  }

  pid_t pid_ = -1;
  bool killed_ = false;
  std::string dir_;
  std::string log_;
  std::string finalLog_;
  std::string home_;
};

}  // namespace orbelune::e2e
