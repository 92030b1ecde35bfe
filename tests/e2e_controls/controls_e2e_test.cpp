// A running drive driven by second copies of the program: status, unmount and
// mount, defragmentation with every file's bytes checked, the single-instance
// rule, and stop; and what happens around it: an unmount from outside, a copy
// killed, another user at the door.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mounted_drive.h"

namespace orbelune::e2e {
namespace {

struct Outcome {
  int status;
  std::string out;
};

// `orbelune ARGS` with its standard output and error, and its exit status.
Outcome Orbelune(const std::string& args) {
  Outcome r{-1, {}};
  FILE* p = popen((std::string(ORBELUNE_PROGRAM) + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), p)) > 0;) r.out.append(buffer, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int Fragmentation(const std::string& statusText) {
  std::smatch m;
  static const std::regex pattern("Fragmentation: (-?[0-9]+) ");
  return std::regex_search(statusText, m, pattern) ? std::stoi(m[1]) : -1;
}

// The kernel releases a closed file in the background, and only then does
// the drive count it closed and move it into the store: true once every file
// has moved (these tests write none small enough to stay in host memory).
bool ClosedFilesMovedIntoTheStore() {
  return WaitUntil([] {
    return Orbelune("status --json").out.find("\"file_block_bytes\":0,") != std::string::npos;
  });
}

std::string Bytes(uint64_t seed, size_t n) {
  std::string bytes(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x);
  }
  return bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TempDir(const char* what) {
  std::string pattern = std::string("/tmp/orbelune-") + what + "-XXXXXX";
  return mkdtemp(pattern.data());
}

class ControlsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = MountedDrive::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // A private socket and settings file: nothing of the user's is touched.
    runtime_ = TempDir("runtime");
    config_ = TempDir("config");
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ASSERT_TRUE(drive_.Start({"--size", "256M"})) << drive_.Log();
  }
  void TearDown() override {
    if (!runtime_.empty()) std::system(("rm -rf " + runtime_ + " " + config_).c_str());
  }

  MountedDrive drive_;
  std::string runtime_, config_;
};

TEST_F(ControlsE2e, DefragmentKeepsEveryFileAndLeavesOneFreeExtent) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 24; ++i) {
    const std::string name = drive_.Path("f" + std::to_string(i));
    const std::string bytes = Bytes(i, 65536 + static_cast<size_t>(i) * 131072 + 100);
    std::ofstream(name, std::ios::binary) << bytes;
    files[name] = bytes;
  }
  ASSERT_TRUE(ClosedFilesMovedIntoTheStore());
  for (int i = 0; i < 24; i += 3) {
    const std::string name = drive_.Path("f" + std::to_string(i));
    ASSERT_EQ(unlink(name.c_str()), 0);
    files.erase(name);
  }
  Outcome status = Orbelune("status");
  ASSERT_EQ(status.status, 0) << status.out;
  EXPECT_GT(Fragmentation(status.out), 0) << status.out;
  EXPECT_NE(status.out.find("mounted at " + drive_.Dir()), std::string::npos) << status.out;

  Outcome defrag = Orbelune("defrag");
  EXPECT_EQ(defrag.status, 0) << defrag.out;
  ASSERT_TRUE(WaitFor(true, drive_.Dir())) << drive_.Log();
  status = Orbelune("status");
  EXPECT_EQ(Fragmentation(status.out), 0) << status.out;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadFile(name) == bytes) << name;

  EXPECT_EQ(drive_.Stop(), 0) << drive_.Log();
}

// Defragmenting unmounts the drive, and every file open on it would fail:
// with one open it is refused, and the file stays readable; --force goes
// ahead.
TEST_F(ControlsE2e, DefragWithAFileOpenWaitsForForce) {
  for (int i = 0; i < 6; ++i) {
    std::ofstream(drive_.Path("f" + std::to_string(i)), std::ios::binary) << Bytes(i, 1 << 20);
  }
  ASSERT_TRUE(ClosedFilesMovedIntoTheStore());
  for (const char* gone : {"f1", "f3"}) ASSERT_EQ(unlink(drive_.Path(gone).c_str()), 0);
  ASSERT_GT(Fragmentation(Orbelune("status").out), 0);
  const int fd = open(drive_.Path("f0").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  Outcome refused = Orbelune("defrag");
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.out.find("1 file is open"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("--force"), std::string::npos) << refused.out;
  EXPECT_TRUE(IsMounted(drive_.Dir()));
  EXPECT_GT(Fragmentation(Orbelune("status").out), 0) << "nothing was done";
  std::string head(4096, '\0');
  EXPECT_EQ(pread(fd, head.data(), head.size(), 0), 4096) << std::strerror(errno);
  EXPECT_TRUE(head == Bytes(0, 1 << 20).substr(0, 4096));

  Outcome forced = Orbelune("defrag --force");
  EXPECT_EQ(forced.status, 0) << forced.out;
  ASSERT_TRUE(WaitFor(true, drive_.Dir())) << drive_.Log();
  EXPECT_EQ(Fragmentation(Orbelune("status").out), 0);
  close(fd);
  EXPECT_TRUE(ReadFile(drive_.Path("f0")) == Bytes(0, 1 << 20));
  EXPECT_EQ(drive_.Stop(), 0) << drive_.Log();
}

TEST_F(ControlsE2e, UnmountMountSecondStartAndStop) {
  const std::string name = drive_.Path("kept");
  std::ofstream(name) << "still here";

  EXPECT_EQ(Orbelune("unmount").status, 0);
  EXPECT_FALSE(IsMounted(drive_.Dir()));
  EXPECT_EQ(Orbelune("mount").status, 0);
  ASSERT_TRUE(WaitFor(true, drive_.Dir()));
  EXPECT_EQ(ReadFile(name), "still here");

  // Another start while this one runs: its status, exit 0, no second drive.
  const std::string other = TempDir("second");
  Outcome second = Orbelune("--device-type any --size 128M " + other);
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("Fragmentation:"), std::string::npos) << second.out;
  EXPECT_FALSE(IsMounted(other));
  rmdir(other.c_str());

  // Not a command, and no directory either: said, even while a copy runs.
  const Outcome typo = Orbelune("fly");
  EXPECT_EQ(typo.status, 1);
  EXPECT_NE(typo.out.find("cannot mount the drive at fly: it does not exist"), std::string::npos)
      << typo.out;
  Outcome stop = Orbelune("stop");
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_TRUE(WaitFor(false, drive_.Dir()));
  EXPECT_EQ(drive_.Stop(), 0) << drive_.Log();
  EXPECT_EQ(Orbelune("status").status, 1);  // nobody answers any more
}

// The kernel sends a directory's release after its close has returned; the
// releases still queued when a stop comes must be served, or the library
// under the bridge never frees what it keeps for those directories (the
// sanitizer build reports the leak and the program ends with status 1).
TEST_F(ControlsE2e, DirectoriesClosedJustBeforeAStopAreReleased) {
  std::vector<int> dirs;
  for (int i = 0; i < 20; ++i) {
    dirs.push_back(open(drive_.Dir().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(dirs.back(), 0);
  }
  drive_.Freeze();
  for (int fd : dirs) close(fd);
  EXPECT_EQ(drive_.StopFrozen(), 0) << drive_.Log();
}

TEST_F(ControlsE2e, AnUnmountFromOutsideShowsInTheStatusAndMountBringsTheFilesBack) {
  const std::string name = drive_.Path("kept");
  std::ofstream(name) << "still here";
  // Another process of a busy machine may be looking into /tmp just then
  // (the unmount answers "busy"); a user would try again, and so does this.
  bool unmounted_outside = false;
  for (int attempt = 0; attempt < 50 && !unmounted_outside; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unmounted_outside = std::system(("fusermount3 -u " + drive_.Dir()).c_str()) == 0;
  }
  ASSERT_TRUE(unmounted_outside);
  const auto unmounted = std::chrono::steady_clock::now();
  // The drive looks once a second; a busy machine may be slower to answer.
  Outcome status;
  do {
    status = Orbelune("status --json");
  } while (status.out.find("\"unmounted_from_outside\":true") == std::string::npos &&
           std::chrono::steady_clock::now() - unmounted < std::chrono::seconds(60));
  EXPECT_NE(status.out.find("\"mounted\":false,\"unmounted_from_outside\":true"), std::string::npos)
      << status.out;
  EXPECT_NE(Orbelune("status").out.find("not mounted: unmounted from outside"), std::string::npos);
  EXPECT_NE(drive_.Log().find("the drive was unmounted from outside"), std::string::npos)
      << drive_.Log();

  const Outcome mount = Orbelune("mount");
  EXPECT_EQ(mount.status, 0) << mount.out;
  ASSERT_TRUE(WaitFor(true, drive_.Dir()));
  EXPECT_EQ(ReadFile(name), "still here");
  EXPECT_NE(Orbelune("status --json").out.find("\"mounted\":true"), std::string::npos);
  EXPECT_EQ(drive_.Stop(), 0) << drive_.Log();
}

TEST_F(ControlsE2e, AStartOverTheDeadMountOfAKilledCopyClearsItAndMounts) {
  drive_.Kill();
  struct stat st {};
  ASSERT_NE(stat(drive_.Dir().c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN) << "a dead mount is left";
  ASSERT_TRUE(drive_.Restart({"--size", "256M"})) << drive_.Log();
  EXPECT_NE(drive_.Log().find("cleared the dead mount at " + drive_.Dir()), std::string::npos)
      << drive_.Log();
  std::ofstream(drive_.Path("new")) << "works";
  EXPECT_EQ(ReadFile(drive_.Path("new")), "works");
  EXPECT_EQ(drive_.Stop(), 0) << drive_.Log();
}

// What `nobody` meets at the drive's root: 0 when it can list it, else errno.
int ListAsNobody(const std::string& dir) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return -1;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) _exit(errno);
    while (readdir(listing) != nullptr) {
    }
    _exit(closedir(listing) == 0 ? 0 : 125);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ControlsE2e, APrivateMountKeepsOtherUsersOutAndAllowOtherLetsThemIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::ofstream(drive_.Path("mine")) << "x";
  EXPECT_EQ(ListAsNobody(drive_.Dir()), EACCES) << "root's own mount is private too";
  EXPECT_EQ(drive_.Stop(), 0) << drive_.Log();

  MountedDrive shared;
  ASSERT_TRUE(shared.Start({"--size", "256M", "--allow-other"})) << shared.Log();
  std::ofstream(shared.Path("ours")) << "x";
  EXPECT_EQ(ListAsNobody(shared.Dir()), 0);
  EXPECT_EQ(shared.Stop(), 0) << shared.Log();
}

}  // namespace
}  // namespace orbelune::e2e
