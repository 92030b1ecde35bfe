// Runs the behaviour cases with one kind of client, chosen on the command
// line: --client=embedded (the default), --client=mounted (a real mount of
// the program; Linux, root and /dev/fuse; --threads=N serves it on N
// threads) or --client=win32 (the drive named by ORBELUNE_TEST_DRIVE, e.g.
// "R:"; Windows with the driver library).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "behaviour/behaviour_fixture.h"
#include "behaviour/embedded_client.h"

#if defined(_WIN32)
#include <process.h>

#include "behaviour/win32_client.h"
#else
#include "behaviour/posix_client.h"
#include "e2e/mounted_drive.h"
#endif

namespace orbelune::behaviour {

namespace {

// The same size for the drive in process and the mounted one.
constexpr int kDriveChunks = 16;  // 512 MiB

enum class Kind { kEmbedded, kMounted, kWin32 };
Kind gKind = Kind::kEmbedded;
// How many threads serve the mounted drive (--threads); empty: the test
// drives' fixed default.
std::string gThreads;

#if !defined(_WIN32)
// One mount for the whole process, started by the first case that needs it.
std::unique_ptr<e2e::MountedDrive> gDrive;
bool gDriveTried = false;

class DriveEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (gDrive != nullptr) gDrive->Discard();
    gDrive.reset();
  }
};

std::unique_ptr<DriveClient> MountedClient(std::string* skip) {
  if (std::string why = e2e::MountedDrive::Unavailable(); !why.empty()) {
    *skip = "a mounted drive needs root and /dev/fuse: " + why;
    return nullptr;
  }
  if (!gDriveTried) {
    gDriveTried = true;
    auto drive = std::make_unique<e2e::MountedDrive>();
    std::vector<std::string> args = {"--size", std::to_string(kDriveChunks * 32) + "M"};
    if (!gThreads.empty()) args.insert(args.end(), {"--threads", gThreads});
    if (drive->Start(args)) {
      gDrive = std::move(drive);
    } else {
      ADD_FAILURE() << "the drive did not mount:\n" << drive->Log();
      drive->Discard();
    }
  }
  if (gDrive == nullptr) return nullptr;
  return std::make_unique<PosixClient>(gDrive->Dir());
}
#else
std::u16string gRunDirectory;

class RunDirectoryEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    const char* drive = std::getenv("ORBELUNE_TEST_DRIVE");
    if (gRunDirectory.empty() || drive == nullptr) return;
    Win32Client(std::u16string(drive, drive + std::strlen(drive))).RemoveDirectory(gRunDirectory);
  }
};

std::unique_ptr<DriveClient> Win32DriveClient(std::u16string* runDirectory, std::string* skip) {
  const char* drive = std::getenv("ORBELUNE_TEST_DRIVE");
  if (drive == nullptr || *drive == 0) {
    *skip = "no drive given: set ORBELUNE_TEST_DRIVE to the drive's letter, e.g. R:";
    return nullptr;
  }
  auto client = std::make_unique<Win32Client>(std::u16string(drive, drive + std::strlen(drive)));
  // A directory of this process's own, so that the drive's other contents
  // stay untouched.
  if (gRunDirectory.empty()) {
    std::string name = "orbelune-behaviour-" + std::to_string(_getpid());
    gRunDirectory.assign(name.begin(), name.end());
    Answer made = client->MakeDirectory(gRunDirectory);
    if (!made.ok() && made.outcome != Outcome::kExists) {
      ADD_FAILURE() << "cannot make " << name << " on " << drive << ": "
                    << ::testing::PrintToString(made);
      return nullptr;
    }
  }
  *runDirectory = gRunDirectory;
  client->Enter(gRunDirectory);
  return client;
}
#endif

}  // namespace

bool SharedDrive() {
  return gKind != Kind::kEmbedded;
}

std::unique_ptr<DriveClient> MakeClient(std::u16string* runDirectory, std::string* skip) {
  runDirectory->clear();
  switch (gKind) {
    case Kind::kEmbedded:
      return std::make_unique<EmbeddedClient>(kDriveChunks);
    case Kind::kMounted:
#if defined(_WIN32)
      *skip = "a mounted drive exists only on Linux";
      return nullptr;
#else
      return MountedClient(skip);
#endif
    case Kind::kWin32:
#if defined(_WIN32)
      return Win32DriveClient(runDirectory, skip);
#else
      *skip = "a drive letter exists only on Windows";
      return nullptr;
#endif
  }
  return nullptr;
}

}  // namespace orbelune::behaviour

int main(int argc, char** argv) {
  using orbelune::behaviour::Kind;
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--client=embedded") {
      orbelune::behaviour::gKind = Kind::kEmbedded;
    } else if (arg == "--client=mounted") {
      orbelune::behaviour::gKind = Kind::kMounted;
    } else if (arg == "--client=win32") {
      orbelune::behaviour::gKind = Kind::kWin32;
    } else if (arg.rfind("--threads=", 0) == 0) {
      orbelune::behaviour::gThreads = arg.substr(std::strlen("--threads="));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
#if defined(_WIN32)
  ::testing::AddGlobalTestEnvironment(new orbelune::behaviour::RunDirectoryEnvironment);
#else
  ::testing::AddGlobalTestEnvironment(new orbelune::behaviour::DriveEnvironment);
#endif
  return RUN_ALL_TESTS();
}
