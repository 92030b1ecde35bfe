// The orbelune program's own behaviour: its arguments, a machine without the
// bridge library, and a store that cannot be set up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/mounted_drive.h"

namespace orbelune::e2e {
namespace {

struct Outcome {
  int status = -1;
  std::string errors;
};

// Runs a program to its end with `env` added, and collects standard error.
Outcome RunToEnd(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
  // A file of its own: runs of the tests side by side must not share it.
  char log[] = "/tmp/orbelune-program-test-XXXXXX";
  const int logFd = mkstemp(log);
  if (logFd < 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(logFd, 2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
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
  close(logFd);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  out.errors = text.str();
  unlink(log);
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
      {{"--frobnicate", "/tmp"}, "unknown option"},
      {{"/tmp", "/var"}, "only one mount point"},
      {{"/no/such/dir"}, "not an existing directory"},
  };
  for (const auto& [args, text] : cases) {
    Outcome out = RunToEnd(ORBELUNE_PROGRAM, args);
    EXPECT_EQ(out.status, 2) << out.errors;
    EXPECT_NE(out.errors.find(text), std::string::npos) << out.errors;
  }
  EXPECT_EQ(RunToEnd(ORBELUNE_PROGRAM, {"--help"}).status, 0);
  EXPECT_EQ(RunToEnd(ORBELUNE_PROGRAM, {"--version"}).status, 0);
}

TEST(ProgramTest, AStoreThatCannotBeSetUpEndsTheProgramWithItsMessage) {
  // No OpenCL platform at all.
  Outcome out = RunToEnd(ORBELUNE_PROGRAM, {"--device-type", "any", "/tmp"},
                         {"OCL_ICD_VENDORS=/nonexistent-orbelune-test"});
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
