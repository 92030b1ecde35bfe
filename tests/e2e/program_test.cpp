// The orbelune program's own behaviour: its arguments, every reason a mount
// cannot be made, a machine without the bridge library, and a store that
// cannot be set up.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/mounted_drive.h"

namespace orbelune::e2e {
namespace {

struct Outcome {
  int status = -1;
  std::string errors;
  std::string output;
};

// A file of its own: runs of the tests side by side must not share it.
struct LogFile {
  LogFile() { fd = mkstemp(name); }
  ~LogFile() {
    if (fd >= 0) close(fd);
    unlink(name);
  }
  std::string Text() const {
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  char name[40] = "/tmp/orbelune-program-test-XXXXXX";
  int fd = -1;
};

// Runs a program to its end with `env` added, and collects standard error
// and output. `inChild` runs in the new process before the program starts;
// it ends the process with 126 when it cannot do its part.
Outcome RunToEnd(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {},
                 const std::function<void()>& inChild = {}) {
  LogFile errors, output;
  if (errors.fd < 0 || output.fd < 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errors.fd, 2);
    dup2(output.fd, 1);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    if (inChild) inChild();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome out;
  int status = 0;
  waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.errors = errors.Text();
  out.output = output.Text();
  return out;
}

TEST(ProgramTest, BadInputEndsWithStatusTwoAndSaysWhy) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no mount point"},
      {{"--max-vram", "19", "/tmp"}, "--max-vram"},
      {{"--max-vram", "101", "/tmp"}, "--max-vram"},
      {{"--max-vram", "50x", "/tmp"}, "--max-vram"},
      {{"--device-type", "cpu", "/tmp"}, "--device-type"},
      {{"--size", "12Q", "/tmp"}, "--size"},
      {{"--size", "100M", "/tmp"}, "at least 128M"},
      {{"--big-buffer", "--size", "200M", "/tmp"}, "at least 256M"},
      {{"--size"}, "needs a value"},
      {{"--image", "/tmp/i.img", "--save-every", "5x", "/tmp"}, "--save-every takes a time"},
      {{"--image", "/tmp/i.img", "--save-every", "m", "/tmp"}, "--save-every takes a time"},
      {{"--save-every", "30s", "/tmp"}, "it needs --image FILE"},
      {{"--threads", "0", "/tmp"}, "from 1 to 16"},
      {{"--threads", "17", "/tmp"}, "from 1 to 16"},
      {{"--threads", "4x", "/tmp"}, "from 1 to 16"},
      {{"--frobnicate", "/tmp"}, "unknown option"},
      {{"/tmp", "/var"}, "only one mount point"},
  };
  for (const auto& [args, text] : cases) {
    Outcome out = RunToEnd(ORBELUNE_PROGRAM, args);
    EXPECT_EQ(out.status, 2) << out.errors;
    EXPECT_NE(out.errors.find(text), std::string::npos) << out.errors;
  }
  EXPECT_EQ(RunToEnd(ORBELUNE_PROGRAM, {"--help"}).status, 0);
  EXPECT_EQ(RunToEnd(ORBELUNE_PROGRAM, {"--version"}).status, 0);
}

// A directory of the test's own, removed with everything in it at the end.
class TempTree {
 public:
  TempTree() {
    char pattern[] = "/tmp/orbelune-program-XXXXXX";
    if (mkdtemp(pattern) != nullptr) root_ = pattern;
    chmod(root_.c_str(), 0755);  // another user must reach what is inside
  }
  ~TempTree() {
    // Nothing stays mounted: every mount here lives in a child's namespace.
    std::filesystem::remove_all(root_);
  }
  // A new directory for `uid`, mode 0700 or as given.
  std::string Dir(const std::string& name, uid_t uid = 0, mode_t mode = 0700) const {
    const std::string path = root_ + "/" + name;
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
    if (chown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) return {};
    return path;
  }
  std::string File(const std::string& name, const std::string& content = "x") const {
    const std::string path = root_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  // A socket and settings folder for one run: no running copy answers for
  // another, and nothing of the user's is touched.
  std::vector<std::string> Env(const std::string& name, uid_t uid = 0) const {
    const std::string dir = Dir(name, uid);
    return {"XDG_RUNTIME_DIR=" + dir, "XDG_CONFIG_HOME=" + dir};
  }

 private:
  std::string root_;
};

// Child steps: mounts of the child's own, and another user.
void PrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    _exit(126);
}
void MountOrEnd(const char* source, const std::string& target, const char* type,
                unsigned long flags) {
  if (mount(source, target.c_str(), type, flags, nullptr) != 0) _exit(126);
}
void BecomeUser(const passwd& user) {
  if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0)
    _exit(126);
}

// Each reason in a setting of its own; the program names the mount point and
// the reason, says what to do, and ends with 1 before it sets up a device.
TEST(ProgramTest, AMountThatCannotBeMadeSaysWhereWhyAndWhatToDo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mount namespaces and another user";
  const passwd* found = getpwnam("nobody");
  ASSERT_NE(found, nullptr);
  const passwd nobody = *found;
  TempTree tree;
  const std::string noUserAllowOther = tree.File("fuse.conf", "# user_allow_other\n");
  const std::string full = tree.Dir("full");
  std::ofstream(full + "/kept") << "x";

  struct Case {
    std::string reason;
    std::string dir;
    std::function<void()> inChild;
    uid_t uid = 0;
    std::vector<std::string> options;
  };
  const std::string busy = tree.Dir("busy dir");  // mountinfo escapes the space
  const std::vector<Case> cases = {
      {"it does not exist", tree.Dir("parent") + "/none", {}, 0, {}},
      {"it is not a directory", tree.File("file"), {}, 0, {}},
      {"it is not empty", full, {}, 0, {}},
      {"something is mounted there already (a file system of type tmpfs)",
       busy,
       [&] {
         PrivateMounts();
         MountOrEnd("orbelune-test", busy, "tmpfs", 0);
       },
       0,
       {}},
      {"/dev/fuse cannot be opened",
       tree.Dir("no-device"),
       [] {
         PrivateMounts();
         MountOrEnd("orbelune-test", "/dev", "tmpfs", 0);
       },
       0,
       {}},
      {"you may not write to it",
       tree.Dir("roots", 0, 0755),
       [&] { BecomeUser(nobody); },
       nobody.pw_uid,
       {}},
      {"fusermount3, which mounts FUSE file systems for users other than root, is not installed",
       tree.Dir("no-helper", nobody.pw_uid),
       [&] {
         PrivateMounts();
         for (const char* helper : {"/usr/bin/fusermount3", "/bin/fusermount3"}) {
           if (access(helper, F_OK) == 0) MountOrEnd("/dev/null", helper, nullptr, MS_BIND);
         }
         setenv("PATH", "/usr/bin:/bin", 1);
         BecomeUser(nobody);
       },
       nobody.pw_uid,
       {}},
      {"--allow-other needs the line user_allow_other in /etc/fuse.conf",
       tree.Dir("shared", nobody.pw_uid),
       [&] {
         PrivateMounts();
         MountOrEnd(noUserAllowOther.c_str(), "/etc/fuse.conf", nullptr, MS_BIND);
         BecomeUser(nobody);
       },
       nobody.pw_uid,
       {"--allow-other"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--sim-opencl", "none", "--size", "128M"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.dir);
    const Outcome out =
        RunToEnd(ORBELUNE_PROGRAM, args, tree.Env("run" + std::to_string(run++), c.uid), c.inChild);
    EXPECT_EQ(out.status, 1) << c.reason << ": " << out.errors;
    EXPECT_NE(out.errors.find("cannot mount the drive at " + c.dir + ": " + c.reason),
              std::string::npos)
        << out.errors;
    EXPECT_EQ(out.errors.find("orbelune: device:"), std::string::npos)
        << "no device set up: " << out.errors;
  }
}

// `status --json` prints one JSON object on one line whatever keeps it from
// asking a running copy, with the reason when something is wrong.
TEST(ProgramTest, StatusJsonPrintsOneObjectWhenNoCopyCanBeAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mount namespaces and another user";
  const passwd* found = getpwnam("nobody");
  if (found == nullptr) GTEST_SKIP() << "no user nobody";
  const passwd nobody = *found;
  TempTree tree;
  // A socket that root serves, open to everyone to connect to.
  const std::string foreign = tree.Dir("foreign", 0, 0755);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = foreign + "/orbelune.sock";
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);

  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::function<void()> inChild;
    const char* error;  // in the object's "error", or null for none
  };
  const Case cases[] = {
      {"no running copy", tree.Env("none"), {}, nullptr},
      {"a socket directory others may write to",
       {},
       [&] {
         // Its own /tmp, so that no one else's socket directory is touched.
         PrivateMounts();
         const int realTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
         MountOrEnd("tmpfs", "/tmp", "tmpfs", 0);
         // A checkout under /tmp keeps its program reachable.
         const std::string program = ORBELUNE_PROGRAM;
         if (program.rfind("/tmp/", 0) == 0) {
           const std::string top = program.substr(5, program.find('/', 5) - 5);
           if (realTmp < 0 || mkdir(("/tmp/" + top).c_str(), 0755) != 0) _exit(126);
           const std::string from = "/proc/self/fd/" + std::to_string(realTmp) + "/" + top;
           MountOrEnd(from.c_str(), "/tmp/" + top, nullptr, MS_BIND | MS_REC);
         }
         const std::string dir = "/tmp/orbelune-" + std::to_string(nobody.pw_uid);
         if (mkdir(dir.c_str(), 0777) != 0 || chmod(dir.c_str(), 0777) != 0) _exit(126);
         unsetenv("XDG_RUNTIME_DIR");
         BecomeUser(nobody);
       },
       "is not a private directory of this user"},
      {"a socket another user serves",
       {"XDG_RUNTIME_DIR=" + foreign},
       [&] { BecomeUser(nobody); },
       "is served by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = RunToEnd(ORBELUNE_PROGRAM, {"status", "--json"}, c.env, c.inChild);
    EXPECT_EQ(out.status, 1) << out.errors;
    const std::string& json = out.output;
    ASSERT_FALSE(json.empty()) << out.errors;
    EXPECT_EQ(json.front(), '{') << json;
    EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line: " << json;
    EXPECT_EQ(json.find('{', 1), std::string::npos) << "one object: " << json;
    EXPECT_EQ(json.rfind("}\n"), json.size() - 2) << json;
    EXPECT_EQ(json.rfind("{\"running\":false", 0), 0u) << json;
    if (c.error == nullptr) {
      EXPECT_EQ(json, "{\"running\":false}\n");
    } else {
      EXPECT_NE(json.find(std::string("\"error\":\"")), std::string::npos) << json;
      EXPECT_NE(json.find(c.error), std::string::npos) << json;
    }
  }
  close(listener);
}

// The kernel's count of the process's locked memory, in KiB.
long LockedKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Each step is done or refused with its reason, and the drive serves either
// way; only a lock that cannot be had ends the start, before any device.
TEST(ProgramTest, LockMemoryLocksTheProgramOrEndsTheStartSayingWhy) {
#if defined(__SANITIZE_ADDRESS__)
  // Every later mapping would be locked and filled, the sanitizer's shadow
  // memory included: the program would spend minutes on it.
  GTEST_SKIP() << "AddressSanitizer's shadow memory cannot be locked";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the lock and the capabilities dropped";
  if (std::string why = MountedDrive::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  {
    MountedDrive drive;
    ASSERT_TRUE(drive.Start({"--lock-memory", "--sim-opencl", "none", "--size", "128M"}))
        << drive.Log();
    EXPECT_GT(LockedKib(drive.Pid()), 0);
    const std::string log = drive.Log();
    EXPECT_NE(log.find("--lock-memory: memory locked"), std::string::npos) << log;
    // This machine may refuse these (they need CAP_SYS_RESOURCE); a refusal
    // names the reason.
    for (const std::string step : {"I/O flusher", "OOM score adjustment"}) {
      std::string line;
      for (std::istringstream lines(log); std::getline(lines, line);) {
        if (line.find(step) != std::string::npos) break;
      }
      ASSERT_NE(line.find(step), std::string::npos) << log;
      const size_t reason = line.find("): ");
      if (line.find("cannot") != std::string::npos) {
        EXPECT_TRUE(reason != std::string::npos && std::isalpha(line[reason + 3])) << line;
      }
    }
    std::ofstream(drive.Path("kept")) << "locked";
    std::ifstream in(drive.Path("kept"));
    std::string back;
    in >> back;
    EXPECT_EQ(back, "locked");
    EXPECT_EQ(drive.Stop(), 0);
  }

  // Without CAP_IPC_LOCK the limit on locked memory holds root too.
  TempTree tree;
  const Outcome out = RunToEnd(
      ORBELUNE_PROGRAM,
      {"--lock-memory", "--sim-opencl", "none", "--size", "128M", tree.Dir("mnt")},
      tree.Env("home"), [] {
        const rlimit small{64 << 10, 64 << 10};
        if (setrlimit(RLIMIT_MEMLOCK, &small) != 0 || prctl(PR_CAPBSET_DROP, 14, 0, 0, 0) != 0)
          _exit(126);
      });
  EXPECT_EQ(out.status, 1) << out.errors;
  EXPECT_NE(out.errors.find(std::string("cannot lock the program's memory (mlockall): ") +
                            strerror(ENOMEM) + "; this user may lock 64 KiB"),
            std::string::npos)
      << out.errors;
  EXPECT_EQ(out.errors.find("orbelune: device:"), std::string::npos) << out.errors;
}

TEST(ProgramTest, AStoreThatCannotBeSetUpEndsTheProgramWithItsMessage) {
  // No OpenCL platform at all.
  TempTree tree;
  std::vector<std::string> env = tree.Env("home");
  env.push_back("OCL_ICD_VENDORS=/nonexistent-orbelune-test");
  Outcome out =
      RunToEnd(ORBELUNE_PROGRAM, {"--device-type", "any", "--size", "128M", tree.Dir("mnt")}, env);
  EXPECT_NE(out.status, 0);
  EXPECT_NE(out.errors.find("No dedicated GPU found!"), std::string::npos) << out.errors;
}

TEST(ProgramTest, WithoutTheBridgeLibraryItRunsOnWithoutADriveAndSaysWhatToInstall) {
  // The program alone, away from the library built beside it.
  char pattern[] = "/tmp/orbelune-no-bridge-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::filesystem::create_directories(dir + "/mnt");
  std::string copy = dir + "/orbelune";
  std::filesystem::copy_file(ORBELUNE_PROGRAM, copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::string log = dir + "/log";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    execl(copy.c_str(), copy.c_str(), "--device-type", "any", "--size", "128M",
          (dir + "/mnt").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string errors;
  for (int i = 0; i < 600 && errors.find("running without a drive") == std::string::npos; ++i) {
    usleep(50000);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    errors = text.str();
  }
  EXPECT_NE(errors.find("liborbelune-bridge.so"), std::string::npos) << errors;
  EXPECT_NE(errors.find("libfuse3"), std::string::npos) << errors;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program ended";
  EXPECT_FALSE(IsMounted(dir + "/mnt"));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orbelune::e2e
