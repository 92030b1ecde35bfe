// The Linux settings file and control socket, in a private temporary folder.
#include "platform/posix/settings_file_posix.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_rig.h"
#include "platform/posix/control_socket_posix.h"

namespace orbelune::test {
namespace {

// Each test declares this before the objects that use files inside it. C++ destroys locals in
// reverse order, so those objects are gone before the directory is removed.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/orbelune-app-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

std::string ReadAll(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask keeps only the permission bits: a regular file whose st_mode is 0100600 gives 0600, and
// a socket can be compared the same way.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(SettingsFile, CarriesTheProgramsSettingsAcrossRuns) {
  TempDir dir;
  const std::string file = dir.path + "/config/orbelune/settings";
  {
    // The block is the first run. Its form and settings are destroyed at the end, so the second
    // SettingsFile below can get the values only from disk.
    AppRig rig;
    SettingsFile settings(file, dir.path + "/machine");
    TFormVRAM form(AppSeams{rig.cl, rig.os, rig.view, settings, rig.drives, rig.path, rig.loader},
                   rig.options);
    form.LoadSettings();  // first run: the file appears, empty of values
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Mode(dir.path + "/config/orbelune"), 0700u);
    rig.view.SpinEditMax = 55;
    // Kept verbatim by the file. Built first: GCC 12 warns falsely
    // (-Wrestrict) on assigning this literal in place.
    rig.view.DriveLetter = std::u16string(u"\u00c4");
    form.SpinEditMaxEditingDone();
    form.ButtonMinimizeClick();
  }
  // The values stand in name order, numbers as dword and text as sz. EditDriveLetterEditingDone is
  // not called in this run, so the A-umlaut reaches the file although it is no drive letter.
  EXPECT_EQ(ReadAll(file),
            "# Orbelune settings, rewritten whenever a setting changes.\n"
            "BigBuffer=dword:0\nDrive=sz:\u00c4\nGPU=dword:0\nMAXVRAM=dword:55\n"
            "ToldAboutTray0=dword:1\n");

  // One line has no equals sign and the other has a dword that is no number. Neither may hide the
  // good values above them.
  std::ofstream(file, std::ios::app) << "junk line\nMAXVRAM2=dword:x\n";
  SettingsFile settings(file, dir.path + "/machine");
  ASSERT_TRUE(settings.OpenKeyReadOnly(SettingsRoot::kCurrentUser, kSettingsKey));
  EXPECT_EQ(settings.ReadInteger("MAXVRAM"), 55);
  EXPECT_EQ(settings.ReadInteger("Drive"), std::nullopt);  // another type reads as missing
  EXPECT_EQ(settings.ReadString("Drive"), std::u16string(u"\u00c4"));
  EXPECT_FALSE(settings.ValueExists("MAXVRAM2"));
  EXPECT_FALSE(settings.WriteInteger("MAXVRAM", 20));  // opened read-only
  settings.CloseKey();

  // The machine file does not exist yet. The same object opens it once it has been written, so its
  // presence is checked at each open and not fixed at construction.
  EXPECT_FALSE(settings.OpenKeyReadOnly(SettingsRoot::kLocalMachine, kSettingsKey));
  std::ofstream(dir.path + "/machine") << "PathQLKVRAM=sz:/opt/orbelune\n";
  ASSERT_TRUE(settings.OpenKeyReadOnly(SettingsRoot::kLocalMachine, kSettingsKey));
  EXPECT_EQ(settings.ReadString("PathQLKVRAM"), std::u16string(u"/opt/orbelune"));
  // The machine root refuses writing even though the file now exists and this test has just
  // written it.
  EXPECT_FALSE(settings.OpenKeyForWrite(SettingsRoot::kLocalMachine, kSettingsKey));
  EXPECT_FALSE(settings.KeyExists(SettingsRoot::kCurrentUser, "\\Software\\Other"));
}

TEST(SettingsFile, ProgramPathGivesTheDirectoryOfThisProgram) {
  PosixProgramPath path;
  char16_t buffer[256] = {};
  // The size passed is one less than the zeroed buffer holds, so a path of up to 255 units stays
  // terminated.
  const uint32_t n = path.ModuleFileName(buffer, 255);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(buffer[0], u'/');
  EXPECT_EQ(path.Separator(), u'/');
}

// Plays both sides of one exchange: a client thread sends the request while this thread serves it.
// The client waits for its reply, so sending from this thread would leave nobody to answer.
std::string Ask(const std::string& socket, const std::string& request, ControlServer& server) {
  std::string reply, error;
  ClientResult result = ClientResult::kError;
  // Only this flag is read while the client runs. The plain strings and result are read after
  // join, so they need no lock.
  std::atomic<bool> answered{false};
  std::thread client([&] {
    result = SendControlRequest(socket, request, &reply, &error);
    answered = true;
  });
  // Served until the client has its answer; the minute only bounds a hang.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!answered && std::chrono::steady_clock::now() < end) {
    // The 100 ms limit makes the loop look at the flag again even when no further connection
    // arrives.
    pollfd p{server.Fd(), POLLIN, 0};
    if (poll(&p, 1, 100) > 0)
      server.ServePending([](const std::string& line) { return "got " + line; });
  }
  client.join();
  EXPECT_EQ(result, ClientResult::kAnswered) << error;
  return reply;
}

TEST(ControlSocket, OneCopyServesAndOthersAsk) {
  TempDir dir;
  const std::string socket = dir.path + "/orbelune.sock";
  std::string reply, error;
  EXPECT_EQ(SendControlRequest(socket, "status", &reply, &error), ClientResult::kNoServer);

  ControlServer server;
  ASSERT_EQ(server.Open(socket, &error), ControlServer::OpenResult::kListening) << error;
  EXPECT_EQ(Mode(socket), 0600u);
  EXPECT_EQ(Ask(socket, "status", server), "got status");

  ControlServer second;
  // A live listener is refused here, while the leftover file in the next test is replaced, so Open
  // has to tell the two apart.
  EXPECT_EQ(second.Open(socket, &error), ControlServer::OpenResult::kInUse);
  server.Close();
  EXPECT_EQ(SendControlRequest(socket, "status", &reply, &error), ClientResult::kNoServer);
}

TEST(ControlSocket, StaleSocketOfADeadCopyIsReplaced) {
  TempDir dir;
  const std::string socket = dir.path + "/orbelune.sock";
  {  // bound and closed without removing the file, as a killed copy leaves it
    // Closing a Unix socket does not remove its name from the directory. The file stays, but
    // nothing accepts connections on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array; this path takes 43 characters and the terminator.
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    close(fd);
  }
  std::string reply, error;
  EXPECT_EQ(SendControlRequest(socket, "status", &reply, &error), ClientResult::kNoServer);
  ControlServer server;
  ASSERT_EQ(server.Open(socket, &error), ControlServer::OpenResult::kListening) << error;
  EXPECT_EQ(Ask(socket, "stop", server), "got stop");
}

TEST(ControlSocket, PathFollowsTheRuntimeDirectory) {
  const char* old = getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate what getenv returned. The pointer itself then serves only
  // to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  std::string error;
  // EXPECT lets the test run on after a mismatch; ASSERT would return before the variable is
  // restored for later tests.
  EXPECT_EQ(ControlSocketPath(&error), "/run/user/4242/orbelune.sock");
  if (old)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace orbelune::test
