// What Linux programs expect of the items on a real mount, beyond the
// behaviour every client shares: modes and owners, the three times, symbolic
// links, FIFOs, sockets and device nodes (against tmpfs doing the same),
// fallocate, directories open while they are removed, and file handles.
// Runs as root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/drive_fixture.h"
#include "e2e/drive_io.h"

namespace orbelune::e2e {
namespace {

class PosixTest : public DriveTest {};

constexpr uid_t kNobody = 65534;

// A socket bound at path, closed again: its node stays, as on any file system.
int BindSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  int result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int error = errno;
  close(fd);
  errno = error;
  return result;
}

int MakeFile(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
  return fd < 0 ? -1 : close(fd);
}

// The errno (0 for success) of `call` run by user and group `id` in a child.
int AsUser(uid_t id, const std::function<int()>& call) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(250);
    errno = 0;
    _exit(call() < 0 ? errno : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 251;
}

// The exit status of a program, and what it printed.
int RunCommand(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another drive started in a test sends the program's commands to itself;
// this sends them to the suite's drive again once it goes.
class KeepCommandsHere {
 public:
  KeepCommandsHere() {
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value != nullptr ? value : ""});
    }
  }
  ~KeepCommandsHere() {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A tmpfs of this test's own, for doing the same there.
class Tmpfs {
 public:
  Tmpfs() {
    char pattern[] = "/tmp/orbelune-tmpfs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~Tmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool ok() const { return mounted_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

std::string ModeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%07o", static_cast<unsigned>(mode));
  return text;
}

TEST_F(PosixTest, CreatesKeepTheirModeAfterTheUmaskAndTheirOwner) {
  struct Case {
    const char* name;
    mode_t umask;
    std::function<int(const std::string&)> make;
    mode_t expected;
  };
  const Case cases[] = {
      {"file-022", 022, [](const std::string& p) { return MakeFile(p, 0666); }, S_IFREG | 0644},
      {"file-077", 077, [](const std::string& p) { return MakeFile(p, 0777); }, S_IFREG | 0700},
      {"dir-027", 027, [](const std::string& p) { return mkdir(p.c_str(), 0777); }, S_IFDIR | 0750},
      {"fifo-000", 0, [](const std::string& p) { return mkfifo(p.c_str(), 0666); }, S_IFIFO | 0666},
      {"socket-022", 022, [](const std::string& p) { return BindSocket(p); }, S_IFSOCK | 0755},
      {"link-077", 077, [](const std::string& p) { return symlink("file-022", p.c_str()); },
       S_IFLNK | 0777},
      {"chardev-000", 0,
       [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0640, makedev(1, 3)); },
       S_IFCHR | 0640},
      {"blockdev-000", 0,
       [](const std::string& p) { return mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)); },
       S_IFBLK | 0600},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    mode_t old = umask(k.umask);
    int made = k.make(P(k.name));
    int error = errno;
    umask(old);
    ASSERT_EQ(made, 0) << std::strerror(error);
    struct stat st {};
    ASSERT_EQ(lstat(P(k.name).c_str(), &st), 0);
    EXPECT_EQ(ModeText(st.st_mode), ModeText(k.expected));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
    if (S_ISCHR(st.st_mode)) {
      EXPECT_EQ(st.st_rdev, makedev(1, 3));
    }
  }
  // A new name over an existing one is refused for every kind.
  EXPECT_EQ(Errno([&] { return symlink("x", P("fifo-000").c_str()); }), EEXIST);
  EXPECT_EQ(Errno([&] { return mkfifo(P("link-077").c_str(), 0644); }), EEXIST);
  // Device nodes open nothing here: the mount has nodev.
  EXPECT_EQ(Errno([&] { return open(P("chardev-000").c_str(), O_RDONLY); }), EACCES);
  for (const Case& k : cases) {
    std::string path = P(k.name);
    EXPECT_EQ(S_ISDIR(k.expected) ? rmdir(path.c_str()) : unlink(path.c_str()), 0) << k.name;
  }
}

TEST_F(PosixTest, ChmodAndChownStickAndWhatTheyAllowRuns) {
  ASSERT_EQ(WriteWhole(P("s.sh"), "#!/bin/sh\necho ran\n"), 0);
  ASSERT_EQ(WriteWhole(P("true"), ReadWhole("/bin/true")), 0);
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("s.sh", P("l").c_str()), 0);
  struct Case {
    const char* path;
    mode_t mode;
  };
  // Set-user-ID and sticky bits are kept as given, and no bits at all too.
  for (const Case& k :
       {Case{"s.sh", 0755}, Case{"true", 04711}, Case{"d", 01700}, Case{"d", 0}, Case{"d", 0755}}) {
    SCOPED_TRACE(std::string(k.path) + " " + ModeText(k.mode));
    ASSERT_EQ(chmod(P(k.path).c_str(), k.mode), 0);
    struct stat st {};
    ASSERT_EQ(stat(P(k.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, k.mode);
  }
  std::string out;
  EXPECT_EQ(RunCommand(P("s.sh"), &out), 0) << out;
  EXPECT_EQ(out, "ran\n");
  EXPECT_EQ(RunCommand(P("l"), &out), 0) << "through the link: " << out;
  EXPECT_EQ(RunCommand(P("true"), &out), 0) << "a copied binary: " << out;
  ASSERT_EQ(chmod(P("true").c_str(), 0644), 0);
  EXPECT_NE(RunCommand(P("true"), &out), 0) << "no execute bit, so not even root runs it";

  // Root gives items away; lchown changes the link itself, not its target.
  ASSERT_EQ(chown(P("s.sh").c_str(), 12345, 23456), 0);
  ASSERT_EQ(lchown(P("l").c_str(), 777, 888), 0);
  struct stat st {};
  ASSERT_EQ(stat(P("s.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  ASSERT_EQ(lstat(P("l").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 777u);
  EXPECT_EQ(st.st_gid, 888u);
  ASSERT_EQ(chown(P("s.sh").c_str(), -1, 0), 0);
  ASSERT_EQ(stat(P("s.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u) << "-1 keeps the owner";
  EXPECT_EQ(st.st_gid, 0u);
  for (const char* name : {"s.sh", "true", "l"}) EXPECT_EQ(unlink(P(name).c_str()), 0);
  EXPECT_EQ(rmdir(P("d").c_str()), 0);
}

// Shared with every user (--allow-other), the drive lets the kernel check
// each access against the modes and owners it keeps; its root is open to all
// like /tmp.
TEST_F(PosixTest, AnotherUserMeetsTheModesOfASharedDrive) {
  KeepCommandsHere keep;
  MountedDrive shared;
  ASSERT_TRUE(shared.Start({"--size", "128M", "--allow-other"})) << shared.Log();
  const std::string dir = shared.Dir();
  auto At = [&](const std::string& name) { return dir + "/" + name; };
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line, options;
  while (std::getline(mounts, line)) {
    if (line.find(" " + dir + " ") != std::string::npos) options = line;
  }
  ASSERT_NE(options.find("allow_other"), std::string::npos) << options;
  EXPECT_NE(options.find("default_permissions"), std::string::npos);
  ASSERT_EQ(WriteWhole(At("private"), "p"), 0);
  ASSERT_EQ(chmod(At("private").c_str(), 0600), 0);
  ASSERT_EQ(WriteWhole(At("shared"), "s"), 0);
  ASSERT_EQ(chmod(At("shared").c_str(), 0644), 0);
  struct stat root {};
  ASSERT_EQ(stat(dir.c_str(), &root), 0);
  EXPECT_EQ(ModeText(root.st_mode), ModeText(S_IFDIR | 01777));

  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const Case cases[] = {
      {"reads a 0600 file of root's", [&] { return open(At("private").c_str(), O_RDONLY); },
       EACCES},
      {"reads a 0644 file of root's", [&] { return open(At("shared").c_str(), O_RDONLY); }, 0},
      {"writes it", [&] { return open(At("shared").c_str(), O_WRONLY); }, EACCES},
      {"changes its mode", [&] { return chmod(At("shared").c_str(), 0666); }, EPERM},
      {"deletes it from the sticky root", [&] { return unlink(At("shared").c_str()); }, EPERM},
      {"makes a file of its own", [&] { return MakeFile(At("theirs"), 0600); }, 0},
      {"gives it away", [&] { return chown(At("theirs").c_str(), 0, -1); }, EPERM},
      {"deletes its own file", [&] { return unlink(At("theirs").c_str()); }, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(AsUser(kNobody, k.call), k.error) << k.what;
  }
  for (const char* name : {"private", "shared"}) EXPECT_EQ(unlink(At(name).c_str()), 0);
}

// A file of another user's, held open, loses its name to root's 0600 file
// (or loses it for good), through any spelling. Every request by path then
// meets the item that holds the name now, with that item's modes; the
// descriptor keeps reading, writing and describing its own file.
TEST_F(PosixTest, OnASharedDriveAPathMeetsTheItemThatHoldsItsNameNow) {
  KeepCommandsHere keep;
  MountedDrive shared;
  ASSERT_TRUE(shared.Start({"--size", "128M", "--allow-other"})) << shared.Log();
  const std::string dir = shared.Path("open");
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  auto At = [&](const char* name) { return dir + "/" + name; };
  auto MakeSecret = [&](const char* name) {
    return WriteWhole(At(name), "root's") == 0 ? chmod(At(name).c_str(), 0600) : -1;
  };
  struct Change {
    const char* what;
    std::function<int()> change;
    bool named;  // an item holds the name afterwards
    const char* heldAs = "open/x";
  };
  const Change changes[] = {
      {"renamed over", [&] { return rename(At("secret").c_str(), At("x").c_str()); }, true},
      {"renamed over through another spelling",
       [&] { return rename(At("secret").c_str(), At("X").c_str()); }, true},
      {"deleted through another spelling", [&] { return unlink(At("X").c_str()); }, false},
      {"replaced through another spelling",
       [&] { return unlink(At("X").c_str()) != 0 ? -1 : MakeSecret("X"); }, true},
      {"moved away through another spelling, and the name taken",
       [&] { return rename(At("X").c_str(), At("moved").c_str()) != 0 ? -1 : MakeSecret("x"); },
       true},
      {"renamed over, held through another spelling of its directory",
       [&] { return rename(At("secret").c_str(), At("x").c_str()); }, true, "OPEN/x"},
  };
  // What the second user's request by path answers: 0, or its errno; EDOM
  // when it met the held file.
  auto Stat = [&] {
    struct stat st {};
    if (stat(At("x").c_str(), &st) != 0) return -1;
    if (st.st_uid == 0 && (st.st_mode & 07777) == 0600) return 0;
    errno = EDOM;
    return -1;
  };
  auto Write = [&] {
    int fd = open(At("x").c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return -1;
    int n = static_cast<int>(write(fd, "PWNED", 5));
    close(fd);
    return n == 5 ? 0 : -1;
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(AsUser(kNobody, [&] { return WriteWhole(At("x"), "mine") == 0 ? 0 : -1; }), 0);
    int held = open(shared.Path(c.heldAs).c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(MakeSecret("secret"), 0);
    ASSERT_EQ(c.change(), 0);
    const int refused = c.named ? EACCES : ENOENT;
    EXPECT_EQ(AsUser(kNobody, Stat), c.named ? 0 : ENOENT) << "getattr";
    EXPECT_EQ(AsUser(kNobody, [&] { return open(At("x").c_str(), O_RDONLY); }), refused) << "open";
    EXPECT_EQ(AsUser(kNobody, [&] { return ReadWhole(At("x")) == "root's" ? 0 : -1; }), refused)
        << "read";
    EXPECT_EQ(AsUser(kNobody, Write), refused) << "write";
    EXPECT_EQ(ReadWhole(At("x")), c.named ? "root's" : "<open failed: 2>");
    // The directory lets anyone delete: the name's item goes.
    EXPECT_EQ(AsUser(kNobody, [&] { return unlink(At("x").c_str()); }), c.named ? 0 : ENOENT)
        << "unlink";
    struct stat st {};
    ASSERT_EQ(fstat(held, &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(pwrite(held, "MINE", 4, 4), 4);
    char bytes[16] = {};
    EXPECT_EQ(pread(held, bytes, sizeof bytes, 0), 8);
    EXPECT_STREQ(bytes, "mineMINE");
    EXPECT_EQ(close(held), 0);
    for (const char* name : {"secret", "moved"}) unlink(At(name).c_str());
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "nothing is left behind";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  }

  // In the sticky root, a name held open and emptied through another
  // spelling is free for root's file, which stays root's.
  const std::string report = shared.Path("report");
  ASSERT_EQ(AsUser(kNobody,
                   [&] {
                     return WriteWhole(report, "mine") | WriteWhole(shared.Path("other"), "o") ? -1
                                                                                               : 0;
                   }),
            0);
  int held = open(report.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  EXPECT_EQ(AsUser(kNobody,
                   [&] {
                     const std::string upper = shared.Path("REPORT");
                     return rename(shared.Path("other").c_str(), upper.c_str()) |
                            unlink(upper.c_str());
                   }),
            0);
  EXPECT_EQ(WriteWhole(report, "root's"), 0);
  EXPECT_EQ(chmod(report.c_str(), 0600), 0);
  EXPECT_EQ(AsUser(kNobody, [&] { return open(report.c_str(), O_RDONLY); }), EACCES);
  EXPECT_EQ(close(held), 0);
  EXPECT_EQ(unlink(report.c_str()), 0);
}

// Another user writes or truncates a world-writable set-user-ID or
// set-group-ID file: allowed, and the file loses the bits as on tmpfs. (A
// set-group-ID file without group execute keeps its bit: the kernel asks
// only for the bits its own FUSE rule drops, where tmpfs drops this one too.)
TEST_F(PosixTest, AnotherUsersWriteClearsSetIdBitsAsOnTmpfs) {
  Tmpfs tmpfs;
  if (!tmpfs.ok()) GTEST_SKIP() << "no tmpfs to compare with";
  KeepCommandsHere keep;
  MountedDrive shared;
  ASSERT_TRUE(shared.Start({"--size", "128M", "--allow-other"})) << shared.Log();
  auto Write = [](const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return -1;
    int n = static_cast<int>(write(fd, "x", 1));
    close(fd);
    return n == 1 ? 0 : -1;
  };
  auto Truncate = [](const std::string& path) { return truncate(path.c_str(), 1); };
  struct Case {
    const char* what;
    mode_t mode;
    std::function<int(const std::string&)> change;
  };
  const Case cases[] = {
      {"write, both bits", 06777, Write},
      {"truncate, both bits", 06777, Truncate},
      {"write, set-user-ID", 04666, Write},
      {"truncate, set-group-ID", 02777, Truncate},
  };
  // The change's errno and the mode it leaves.
  auto Run = [&](const std::string& path, const Case& c) {
    EXPECT_EQ(WriteWhole(path, "0123"), 0);
    EXPECT_EQ(chmod(path.c_str(), c.mode), 0);
    int error = AsUser(kNobody, [&] { return c.change(path); });
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(unlink(path.c_str()), 0);
    return std::make_pair(error, ModeText(st.st_mode));
  };
  for (const Case& c : cases) {
    const auto expected = Run(tmpfs.Dir() + "/f", c);
    EXPECT_EQ(expected.first, 0) << c.what;
    EXPECT_EQ(Run(shared.Path("f"), c), expected) << c.what;
  }
}

// A name like those libfuse hides deleted open files under is a name like any
// other: an open file renamed to it stays after its close.
TEST_F(PosixTest, AnOpenFileRenamedToAHiddenLookingNameStays) {
  const std::string hidden = P(".fuse_hidden00000000000000ab");
  ASSERT_EQ(WriteWhole(P("h"), "kept"), 0);
  int fd = open(P("h").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rename(P("h").c_str(), hidden.c_str()), 0);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(ReadWhole(hidden), "kept");
  EXPECT_EQ(unlink(hidden.c_str()), 0);
}

// Which of the three times each change moves, read through a descriptor so
// that a renamed or deleted file is still seen.
TEST_F(PosixTest, TimeRules) {
  const timespec kOld = {1000000000, 0};  // 2001
  int fd = open(P("t").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(WriteAll(fd, "0123456789"), 0);
  char byte = 0;
  struct Case {
    const char* what;
    std::function<int()> change;
    bool access, write, change_;
  };
  const Case cases[] = {
      // Through a descriptor of its own: a fresh open drops cached pages, so
      // the read reaches the drive.
      {"read",
       [&] {
         int r = open(P("t").c_str(), O_RDONLY);
         int n = r < 0 ? -1 : static_cast<int>(pread(r, &byte, 1, 0));
         if (r >= 0) close(r);
         return n - 1;
       },
       true, false, false},
      {"write", [&] { return static_cast<int>(pwrite(fd, "x", 1, 0)) - 1; }, false, true, true},
      {"truncate longer", [&] { return truncate(P("t").c_str(), 100); }, false, true, true},
      {"ftruncate shorter", [&] { return ftruncate(fd, 20); }, false, true, true},
      {"fallocate", [&] { return fallocate(fd, 0, 0, 8192); }, false, true, true},
      {"chmod", [&] { return fchmod(fd, 0600); }, false, false, true},
      {"chown", [&] { return fchown(fd, 4321, 4321); }, false, false, true},
      {"rename",
       [&] {
         return rename(P("t").c_str(), P("t2").c_str()) | rename(P("t2").c_str(), P("t").c_str());
       },
       false, false, true},
      {"unlink (the link count)", [&] { return unlink(P("t").c_str()); }, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const timespec old[2] = {kOld, kOld};
    ASSERT_EQ(futimens(fd, old), 0);
    struct stat before {};
    ASSERT_EQ(fstat(fd, &before), 0);
    usleep(10000);
    ASSERT_EQ(k.change(), 0) << std::strerror(errno);
    struct stat after {};
    ASSERT_EQ(fstat(fd, &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec != kOld.tv_sec, k.access);
    EXPECT_EQ(after.st_mtim.tv_sec != kOld.tv_sec, k.write);
    EXPECT_EQ(after.st_ctim.tv_sec * 1000000000LL + after.st_ctim.tv_nsec >
                  before.st_ctim.tv_sec * 1000000000LL + before.st_ctim.tv_nsec,
              k.change_);
  }
  // Setting times sets access and write time as given, and the change time
  // to now: never to what was given.
  const timespec given[2] = {{1100000000, 123456700}, {1200000000, 765432100}};
  struct stat before {};
  ASSERT_EQ(fstat(fd, &before), 0);
  usleep(10000);
  ASSERT_EQ(futimens(fd, given), 0);
  struct stat after {};
  ASSERT_EQ(fstat(fd, &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, given[0].tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, given[0].tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, given[1].tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, given[1].tv_nsec);
  EXPECT_GT(after.st_ctim.tv_sec, before.st_ctim.tv_sec - 1);
  EXPECT_NE(after.st_ctim.tv_sec, given[1].tv_sec);
  close(fd);
}

// Which of two reads after a write move the access time, per the mount's
// option, as on other Linux file systems: relatime (the default) the first
// only, strictatime both, noatime and a read-only mount neither. A remount
// changes the rule at once.
TEST_F(PosixTest, ReadsMoveTheAccessTimeAsTheMountSays) {
  auto ns = [](const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
  auto readAt = [&](int64_t* atime) {
    // A fresh open drops cached pages, so the read reaches the drive.
    int fd = open(P("r").c_str(), O_RDONLY);
    char byte = 0;
    struct stat st {};
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, &byte, 1, 0), 1);
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    *atime = ns(st.st_atim);
  };
  struct Case {
    const char* mount;
    unsigned long flags;
    bool firstMoves, secondMoves;
  };
  const Case cases[] = {
      {"relatime", 0, true, false},
      {"strictatime", MS_STRICTATIME, true, true},
      {"noatime", MS_NOATIME, false, false},
      {"ro", MS_RDONLY, false, false},
  };
  const std::string dir = drive_->Dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount);
    ASSERT_EQ(WriteWhole(P("r"), "0123456789"), 0);
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | c.flags, nullptr), 0)
        << std::strerror(errno);
    struct stat written {};
    ASSERT_EQ(stat(P("r").c_str(), &written), 0);
    int64_t first = 0, second = 0;
    usleep(10000);
    readAt(&first);
    usleep(10000);
    readAt(&second);
    EXPECT_EQ(first != ns(written.st_atim), c.firstMoves) << "the first read after the write";
    EXPECT_EQ(second != first, c.secondMoves) << "the second read";
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
  }
}

// Runs the script in a tmpfs of its own and in driveDir (made here): it must
// see the same things in both places.
void ExpectAsOnTmpfs(const std::function<std::vector<std::string>(const std::string&)>& script,
                     const std::string& driveDir) {
  Tmpfs tmpfs;
  ASSERT_TRUE(tmpfs.ok()) << "cannot mount a tmpfs to compare with";
  ASSERT_EQ(mkdir(driveDir.c_str(), 0755), 0);
  std::vector<std::string> expected = script(tmpfs.Dir());
  std::vector<std::string> seen = script(driveDir);
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]);
}

// What a directory with the set-group-ID bit passes on to what root makes in
// it, on the drive as on tmpfs: its group to every kind of item, the bit to
// directories alone.
std::vector<std::string> SetGroupIdScript(const std::string& base) {
  constexpr gid_t kGroup = 12345;
  std::vector<std::string> seen;
  const std::string dir = base + "/shared";
  mode_t old = umask(022);
  if (mkdir(dir.c_str(), 0755) != 0 || chown(dir.c_str(), 0, kGroup) != 0 ||
      chmod(dir.c_str(), 02775) != 0) {
    seen.push_back(std::string("setup: ") + std::strerror(errno));
  }
  const std::string plain = base + "/plain";
  mkdir(plain.c_str(), 0755);
  chown(plain.c_str(), 0, kGroup);
  for (const std::string& where : {dir, plain}) {
    mkdir((where + "/sub").c_str(), 0755);
    MakeFile(where + "/file", 0644);
    mkfifo((where + "/fifo").c_str(), 0644);
    symlink("file", (where + "/link").c_str());
    for (const char* name : {"sub", "file", "fifo", "link"}) {
      struct stat st {};
      const std::string path = where + "/" + name;
      std::string line = path.substr(base.size()) + ": ";
      line += lstat(path.c_str(), &st) != 0
                  ? std::string(std::strerror(errno))
                  : ModeText(st.st_mode) + " group " + std::to_string(st.st_gid);
      seen.push_back(line);
    }
  }
  umask(old);
  return seen;
}

TEST_F(PosixTest, SetGroupIdDirectoriesPassOnTheirGroupAsOnTmpfs) {
  ExpectAsOnTmpfs(SetGroupIdScript, P("sgid"));
}

// Links, FIFOs and sockets do on the drive what they do on tmpfs: the same
// script, run in both places, sees the same things.
std::vector<std::string> SpecialItemScript(const std::string& base) {
  std::vector<std::string> seen;
  auto p = [&](const std::string& name) { return base + "/" + name; };
  auto note = [&](const std::string& what, int result) {
    seen.push_back(what + " -> " + (result < 0 ? std::strerror(errno) : "ok"));
  };
  auto look = [&](const std::string& name) {
    std::string line = name + ":";
    struct stat st {};
    if (lstat(p(name).c_str(), &st) != 0) {
      seen.push_back(line + " lstat " + std::strerror(errno));
      return;
    }
    line += " lstat " + ModeText(st.st_mode) + " links " + std::to_string(st.st_nlink);
    if (!S_ISDIR(st.st_mode)) line += " size " + std::to_string(st.st_size);
    if (stat(p(name).c_str(), &st) == 0) {
      line += " stat " + ModeText(st.st_mode);
    } else {
      line += std::string(" stat ") + std::strerror(errno);
    }
    char target[256];
    ssize_t n = readlink(p(name).c_str(), target, sizeof target);
    line += " readlink " + (n < 0 ? std::string(std::strerror(errno)) : std::string(target, n));
    seen.push_back(line);
  };
  auto types = [&](const std::string& dir) {
    std::vector<std::string> entries;
    if (DIR* d = opendir(p(dir).c_str())) {
      while (dirent* e = readdir(d)) {
        entries.push_back(std::string(e->d_name) + "=" + std::to_string(e->d_type));
      }
      closedir(d);
    }
    std::sort(entries.begin(), entries.end());
    std::string line = dir + " lists";
    for (const std::string& e : entries) line += " " + e;
    seen.push_back(line);
  };

  mode_t old = umask(022);
  note("write target", WriteWhole(p("target"), "data") == 0 ? 0 : -1);
  note("mkdir sub", mkdir(p("sub").c_str(), 0755));
  note("symlink rel", symlink("target", p("rel").c_str()));
  note("symlink dots", symlink("sub/../target", p("dots").c_str()));
  note("symlink dangling", symlink("/nonexistent/x", p("dangling").c_str()));
  note("symlink to dir", symlink("sub", p("todir").c_str()));
  note("mkfifo", mkfifo(p("fifo").c_str(), 0640));
  note("bind socket", BindSocket(p("sock")));
  note("symlink over a name", symlink("x", p("fifo").c_str()));
  note("mkfifo over a name", mkfifo(p("rel").c_str(), 0600));
  umask(old);
  for (const char* name : {"target", "sub", "rel", "dots", "dangling", "todir", "fifo", "sock"}) {
    look(name);
  }
  types(".");
  seen.push_back("read through link: " + ReadWhole(p("rel")));
  note("open dangling", open(p("dangling").c_str(), O_RDONLY));
  note("mkdir through todir", mkdir(p("todir/inner").c_str(), 0700));
  look("sub/inner");

  // A FIFO carries bytes.
  int fifo = open(p("fifo").c_str(), O_RDWR);
  char got[4] = {};
  bool carried = fifo >= 0 && write(fifo, "abc", 3) == 3 && read(fifo, got, 3) == 3;
  if (fifo >= 0) close(fifo);
  seen.push_back(std::string("fifo carried: ") + (carried ? got : "nothing"));

  // Renamed, each keeps what it is; a relative link now points elsewhere.
  note("rename rel into sub", rename(p("rel").c_str(), p("sub/rel").c_str()));
  note("rename fifo", rename(p("fifo").c_str(), p("fifo2").c_str()));
  note("rename sock", rename(p("sock").c_str(), p("sock2").c_str()));
  note("rename dangling over dots", rename(p("dangling").c_str(), p("dots").c_str()));
  note("rename a link over a directory", rename(p("todir").c_str(), p("sub").c_str()));
  for (const char* name : {"sub/rel", "fifo2", "sock2", "dots", "dangling"}) look(name);
  types(".");
  types("sub");

  // Unlinked, each is gone and its target stays.
  note("rmdir a link", rmdir(p("todir").c_str()));
  for (const char* name : {"sub/rel", "fifo2", "sock2", "dots", "todir"}) {
    note(std::string("unlink ") + name, unlink(p(name).c_str()));
  }
  note("rmdir sub/inner", rmdir(p("sub/inner").c_str()));
  note("rmdir sub", rmdir(p("sub").c_str()));
  look("target");
  note("unlink target", unlink(p("target").c_str()));
  types(".");
  return seen;
}

TEST_F(PosixTest, LinksFifosAndSocketsBehaveAsOnTmpfs) {
  ExpectAsOnTmpfs(SpecialItemScript, P("script"));
  EXPECT_EQ(rmdir(P("script").c_str()), 0);
}

TEST_F(PosixTest, ATarArchiveWithLinksRoundTrips) {
  Tmpfs tmpfs;
  ASSERT_TRUE(tmpfs.ok()) << "cannot mount a tmpfs to build the archive";
  const std::string src = tmpfs.Dir() + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/bin").c_str(), 0750), 0);
  ASSERT_EQ(WriteWhole(src + "/bin/tool", "#!/bin/sh\necho tool\n"), 0);
  ASSERT_EQ(chmod((src + "/bin/tool").c_str(), 0755), 0);
  ASSERT_EQ(WriteWhole(src + "/data", Pattern(100000, 3)), 0);
  ASSERT_EQ(chown((src + "/data").c_str(), 1234, 5678), 0);
  ASSERT_EQ(symlink("../bin/tool", (src + "/bin/.link").c_str()), 0);
  ASSERT_EQ(mkdir((src + "/node_modules").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/node_modules/.bin").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../../bin/tool", (src + "/node_modules/.bin/tool").c_str()), 0);
  ASSERT_EQ(symlink("/usr/bin/env", (src + "/absolute").c_str()), 0);
  ASSERT_EQ(symlink("missing", (src + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0600), 0);

  const std::string archive = tmpfs.Dir() + "/a.tar", back = tmpfs.Dir() + "/b.tar";
  ASSERT_EQ(mkdir(P("x").c_str(), 0755), 0);
  std::string out;
  ASSERT_EQ(RunCommand("tar -cf " + archive + " -C " + src + " ."), 0);
  ASSERT_EQ(RunCommand("tar -xpf " + archive + " -C " + P("x"), &out), 0) << out;
  ASSERT_EQ(RunCommand("tar -cf " + back + " -C " + P("x") + " ."), 0);
  std::string listed, listedBack;
  const std::string list = "tar --numeric-owner --full-time -tvf ";
  ASSERT_EQ(RunCommand(list + archive + " | sort -k6", &listed), 0);
  ASSERT_EQ(RunCommand(list + back + " | sort -k6", &listedBack), 0);
  EXPECT_EQ(listedBack, listed);
  // diff compares no FIFOs; the listings above have them.
  EXPECT_EQ(RunCommand("diff -r --no-dereference --exclude=pipe " + src + " " + P("x"), &out), 0)
      << out;
  EXPECT_EQ(RunCommand(P("x/node_modules/.bin/tool"), &out), 0);
  EXPECT_EQ(out, "tool\n");
  EXPECT_EQ(RunCommand("rm -r " + P("x")), 0);
}

TEST_F(PosixTest, FallocateReservesSpaceThatReadsBackAsZeros) {
  const uint64_t before = FreeBlocks();
  int fd = open(P("f").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "abc", 3, 0), 3);
  ASSERT_EQ(fallocate(fd, 0, 0, 64 << 20), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 64 << 20);
  EXPECT_EQ(FreeBlocks(), before - (64 << 20) / 4096);
  std::string expected(64 << 20, '\0');
  expected.replace(0, 3, "abc");
  EXPECT_EQ(Digest(ReadWhole(P("f"))), Digest(expected));

  // KEEP_SIZE reserves without lengthening; a range inside the file changes
  // nothing.
  ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 80 << 20), 0);
  ASSERT_EQ(fallocate(fd, 0, 4096, 4096), 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 64 << 20);
  EXPECT_EQ(FreeBlocks(), before - (80 << 20) / 4096);

  // Refusals change nothing. With another file in the store, a length below
  // the drive's size can still find no room.
  ASSERT_EQ(WriteWhole(P("other"), Pattern(16 << 20, 2)), 0);
  const uint64_t held = FreeBlocks(before - (96 << 20) / 4096);
  ASSERT_EQ(held, before - (96 << 20) / 4096);
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(drive_->Dir().c_str(), &vfs), 0);
  const off_t total = static_cast<off_t>(vfs.f_blocks * vfs.f_frsize);
  struct Case {
    const char* what;
    int mode;
    off_t length;
    int error;
  };
  for (const Case& k :
       {Case{"punch a hole", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, EOPNOTSUPP},
        Case{"collapse a range", FALLOC_FL_COLLAPSE_RANGE, 4096, EOPNOTSUPP},
        Case{"more than is free", 0, total - (8 << 20), ENOSPC},
        Case{"more than the drive", 0, total + 1, EFBIG}}) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(Errno([&] { return fallocate(fd, k.mode, 0, k.length); }), k.error);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 64 << 20);
    EXPECT_EQ(FreeBlocks(), held);
  }
  close(fd);
  for (const char* name : {"f", "other"}) ASSERT_EQ(unlink(P(name).c_str()), 0);

  // ZERO_RANGE zeroes what the range covers of the file (the write-zeroes of
  // a loop device over the file), reserving and growing past its end as
  // mode 0 does; KEEP_SIZE keeps the length. Pieces across the 256 KiB
  // steps of the zeroing and across a 32 MiB chunk of the store.
  std::string content = Pattern(40 << 20, 7);
  ASSERT_EQ(WriteWhole(P("z"), content), 0);
  fd = open(P("z").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct Zeroed {
    int mode;
    off_t offset, length;
  };
  for (const Zeroed& z :
       {Zeroed{FALLOC_FL_ZERO_RANGE, 100, 1000},
        Zeroed{FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, (32 << 20) - 5000, (1 << 20) + 3},
        Zeroed{FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, (40 << 20) - 10, 8 << 20},
        Zeroed{FALLOC_FL_ZERO_RANGE, (44 << 20) - 1, 1 << 20}}) {
    SCOPED_TRACE(std::to_string(z.mode) + " at " + std::to_string(z.offset));
    ASSERT_EQ(fallocate(fd, z.mode, z.offset, z.length), 0);
    const size_t end = static_cast<size_t>(z.offset + z.length);
    if (!(z.mode & FALLOC_FL_KEEP_SIZE) && end > content.size()) content.resize(end, '\0');
    if (static_cast<size_t>(z.offset) < content.size()) {
      const size_t inside = std::min(end, content.size()) - static_cast<size_t>(z.offset);
      content.replace(static_cast<size_t>(z.offset), inside, inside, '\0');
    }
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
    EXPECT_EQ(Digest(ReadWhole(P("z"))), Digest(content));
  }
  close(fd);
  ASSERT_EQ(unlink(P("z").c_str()), 0);

  // The tool as users call it.
  std::string out;
  ASSERT_EQ(RunCommand("fallocate -l 1M " + P("tool"), &out), 0) << out;
  EXPECT_EQ(ReadWhole(P("tool")), std::string(1 << 20, '\0'));
  ASSERT_EQ(unlink(P("tool").c_str()), 0);
  EXPECT_EQ(FreeBlocks(before), before);
}

TEST_F(PosixTest, AnOpenDirectoryOutlivesItsName) {
  for (const char* name : {"d1", "d2", "d3"}) ASSERT_EQ(mkdir(P(name).c_str(), 0750), 0);
  int over = open(P("d2").c_str(), O_RDONLY | O_DIRECTORY);
  int removed = open(P("d3").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(over, 0);
  ASSERT_GE(removed, 0);
  ASSERT_EQ(rename(P("d1").c_str(), P("d2").c_str()), 0);
  ASSERT_EQ(rmdir(P("d3").c_str()), 0);
  for (int fd : {over, removed}) {
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(ModeText(st.st_mode), ModeText(S_IFDIR | 0750));
    EXPECT_EQ(Errno([&] { return openat(fd, "new", O_CREAT | O_WRONLY, 0644); }), ENOENT);
    close(fd);
  }
  struct stat st {};
  ASSERT_EQ(stat(P("d2").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u) << "the directory that took the name";
  EXPECT_EQ(rmdir(P("d2").c_str()), 0);
}

// name_to_handle_at and open_by_handle_at, as the kernel's NFS server and
// backup tools use them: a handle finds its item while it lives, also once
// the kernel has dropped its caches, and is stale once the item is gone.
TEST_F(PosixTest, FileHandlesFindTheirItemWhileItLives) {
  ASSERT_EQ(mkdir(P("hd").c_str(), 0755), 0);
  ASSERT_EQ(WriteWhole(P("hd/f"), "handled"), 0);
  struct Handle {
    Handle() { head()->handle_bytes = MAX_HANDLE_SZ; }
    file_handle* head() { return reinterpret_cast<file_handle*>(storage); }
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  };
  Handle file, dir;
  int mountId = 0;
  ASSERT_EQ(name_to_handle_at(AT_FDCWD, P("hd/f").c_str(), file.head(), &mountId, 0), 0)
      << std::strerror(errno);
  ASSERT_EQ(name_to_handle_at(AT_FDCWD, P("hd").c_str(), dir.head(), &mountId, 0), 0);
  ASSERT_EQ(rename(P("hd/f").c_str(), P("hd/g").c_str()), 0);
  const int root = open(drive_->Dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  auto dropCaches = [] {
    sync();
    return WriteWhole("/proc/sys/vm/drop_caches", "2");
  };
  ASSERT_EQ(dropCaches(), 0);
  int fd = open_by_handle_at(root, file.head(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char text[16] = {};
  EXPECT_EQ(read(fd, text, sizeof text), 7);
  EXPECT_STREQ(text, "handled");
  close(fd);
  fd = open_by_handle_at(root, dir.head(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(List("/proc/self/fd/" + std::to_string(fd)), std::vector<std::string>{"g"});
  close(fd);

  // Deleted, the file lives on while a descriptor holds it.
  const int held = open(P("hd/g").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(unlink(P("hd/g").c_str()), 0);
  ASSERT_EQ(dropCaches(), 0);
  fd = open_by_handle_at(root, file.head(), O_RDONLY);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) {
    char again[16] = {};
    EXPECT_EQ(pread(fd, again, sizeof again, 0), 7);
    EXPECT_STREQ(again, "handled");
    EXPECT_EQ(close(fd), 0);
  }
  EXPECT_EQ(close(held), 0);
  // The kernel sends the release after close returns, and holds the node
  // until it is answered; only then can the caches let it go.
  int gone = 0, dropped = 0;
  WaitUntil([&] {
    if ((dropped = dropCaches()) != 0) return true;
    gone = Errno([&] { return open_by_handle_at(root, file.head(), O_RDONLY); });
    return gone == ESTALE;
  });
  ASSERT_EQ(dropped, 0);
  EXPECT_EQ(gone, ESTALE);
  close(root);
  EXPECT_EQ(rmdir(P("hd").c_str()), 0);
}

// Modes, owners, types and link targets survive an unmount and mount, a
// defragmentation (which unmounts too, and moves store files), and a drive
// image saved and loaded into another drive.
TEST_F(PosixTest, SpecialItemsSurviveRemountDefragmentationAndImages) {
  ASSERT_EQ(WriteWhole(P("big"), Pattern(40 << 20, 9)), 0);
  ASSERT_EQ(WriteWhole(P("gap"), Pattern(20 << 20, 8)), 0);
  ASSERT_EQ(WriteWhole(P("after"), Pattern(30 << 20, 7)), 0);
  ASSERT_EQ(unlink(P("gap").c_str()), 0);  // a hole the defragmenter closes
  ASSERT_EQ(chmod(P("after").c_str(), 0751), 0);
  ASSERT_EQ(chown(P("after").c_str(), 42, 43), 0);
  ASSERT_EQ(symlink("after", P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0604), 0);
  ASSERT_EQ(BindSocket(P("sock")), 0);
  ASSERT_EQ(mknod(P("dev").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  auto state = [&](const std::string& dir) {
    std::vector<std::string> lines;
    for (const char* name : {"after", "link", "fifo", "sock", "dev"}) {
      const std::string path = dir + "/" + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) {
        lines.push_back(std::string(name) + " missing");
        continue;
      }
      char target[64] = {};
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      lines.push_back(std::string(name) + " " + ModeText(st.st_mode) + " " +
                      std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                      std::to_string(st.st_rdev) + " " + std::to_string(st.st_ctim.tv_sec) +
                      (n > 0 ? std::string(" -> ") + target : ""));
    }
    lines.push_back(Digest(ReadWhole(dir + "/after")));
    return lines;
  };
  const std::vector<std::string> before = state(drive_->Dir());
  ASSERT_TRUE(drive_->Toggle(false)) << drive_->Log();
  ASSERT_TRUE(drive_->Toggle(true)) << drive_->Log();
  EXPECT_EQ(state(drive_->Dir()), before);
  std::string out;
  ASSERT_EQ(RunCommand(std::string(ORBELUNE_PROGRAM) + " defrag", &out), 0) << out;
  ASSERT_TRUE(WaitFor(true, drive_->Dir())) << drive_->Log();
  EXPECT_EQ(state(drive_->Dir()), before);

  char images[] = "/tmp/orbelune-posix-image-XXXXXX";
  ASSERT_NE(mkdtemp(images), nullptr);
  const std::string image = std::string(images) + "/drive.img";
  ASSERT_EQ(RunCommand(std::string(ORBELUNE_PROGRAM) + " save " + image, &out), 0) << out;
  {
    KeepCommandsHere keep;
    MountedDrive other;
    ASSERT_TRUE(other.Start({"--size", "256M", "--load", image})) << other.Log();
    EXPECT_EQ(state(other.Dir()), before);
    EXPECT_EQ(other.Stop(), 0) << other.Log();
  }
  unlink(image.c_str());
  rmdir(images);
  for (const char* name : {"big", "after", "link", "fifo", "sock", "dev"}) {
    EXPECT_EQ(unlink(P(name).c_str()), 0) << name;
  }
}

}  // namespace
}  // namespace orbelune::e2e
