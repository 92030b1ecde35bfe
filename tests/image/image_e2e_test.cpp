// Drive images through the program on real mounts: a drive filled with every
// size threshold, named-stream items, empty directories, a deep tree and a
// randomized workload comes back byte for byte after save, stop and load, and
// so does a chain of directories thousands of levels deep; a save under a
// running writer keeps everything written before it began and fails no
// request; images that cannot be used mount nothing; a save that fails
// at stop ends the program with status 1, the earlier image kept; and a
// program killed with SIGKILL comes back with its last save, made by
// 'orbelune save' or by --save-every.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "e2e/drive_io.h"
#include "e2e/mounted_drive.h"

namespace orbelune::e2e {
namespace {

namespace fs = std::filesystem;
constexpr size_t kMiB = 1 << 20;

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs the program to its end with the given arguments. The bound only
// ends a hang: a save under a sanitizer on a busy machine takes its time.
Outcome RunProgram(const std::string& args) {
  Outcome out;
  FILE* pipe = popen(("timeout 240 " ORBELUNE_PROGRAM " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.output.append(buffer, n);
  const int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// One line per item of the mounted tree, in listing order: path, kind,
// size, modification time and a digest of the bytes.
std::vector<std::string> Snapshot(const std::string& root) {
  std::vector<std::string> lines;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string line = e.path().string().substr(root.size()) +
                       (S_ISDIR(st.st_mode) ? " dir" : " file " + Digest(ReadWhole(e.path()))) +
                       " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec / 100);
    lines.push_back(line);
  }
  return lines;
}

// A temporary folder for images, gone with the test.
struct ImageDir {
  ImageDir() {
    char pattern[] = "/tmp/orbelune-images-XXXXXX";
    path = mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~ImageDir() {
    if (!path.empty()) fs::remove_all(path);
  }
  std::string path;
};

// Files on both sides of every size threshold, named-stream items, empty
// directories, a deep tree, chosen times, then random changes of every kind.
void Fill(const std::string& root) {
  const size_t sizes[] = {0,
                          1,
                          8191,
                          8192,
                          8193,
                          kMiB,
                          kMiB + 1,
                          32 * kMiB - 1,
                          32 * kMiB,
                          32 * kMiB + 1,
                          70 * kMiB + 3};
  for (size_t i = 0; i < std::size(sizes); ++i)
    ASSERT_EQ(WriteWhole(root + "/size-" + std::to_string(sizes[i]), Pattern(sizes[i], i)), 0);
  ASSERT_EQ(WriteWhole(root + "/s.txt", Pattern(100, 20)), 0);
  ASSERT_EQ(WriteWhole(root + "/s.txt:one", Pattern(9000, 21)), 0);
  ASSERT_EQ(WriteWhole(root + "/s.txt:two", ""), 0);
  fs::create_directories(root + "/empty");
  std::string deep = root + "/deep";
  for (int level = 0; level < 40; ++level) deep += "/level" + std::to_string(level);
  fs::create_directories(deep + "/empty");
  ASSERT_EQ(WriteWhole(deep + "/bottom", Pattern(5000, 22)), 0);
  const struct timeval old[2] = {{946684800, 0}, {946684800, 123400}};  // 2000-01-01
  ASSERT_EQ(utimes((root + "/s.txt").c_str(), old), 0);

  std::mt19937 random(15);
  std::vector<std::string> files, dirs = {root, root + "/empty"};
  auto pick = [&](std::vector<std::string>& from) { return from[random() % from.size()]; };
  for (int step = 0; step < 300; ++step) {
    const std::string name = "/r" + std::to_string(step);
    switch (random() % 6) {
      case 0:
        dirs.push_back(pick(dirs) + name);
        ASSERT_TRUE(fs::create_directory(dirs.back()));
        break;
      case 1:
      case 2:
        files.push_back(pick(dirs) + name);
        ASSERT_EQ(WriteWhole(files.back(), Pattern(random() % (300 * 1024), step)), 0);
        break;
      case 3:
        if (!files.empty()) {
          const std::string bytes = Pattern(random() % 20000, step);
          int fd = open(pick(files).c_str(), O_WRONLY);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), random() % 400000),
                    static_cast<ssize_t>(bytes.size()));
          close(fd);
        }
        break;
      case 4:
        if (!files.empty()) {
          ASSERT_EQ(truncate(pick(files).c_str(), random() % 500000), 0);
        }
        break;
      default:
        if (files.size() > 1) {
          const size_t at = random() % files.size();
          if (step % 2 == 0) {
            ASSERT_EQ(unlink(files[at].c_str()), 0);
          } else {
            const std::string to = pick(dirs) + name;
            ASSERT_EQ(rename(files[at].c_str(), to.c_str()), 0);
            files.push_back(to);
          }
          files.erase(files.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
    }
  }
}

TEST(ImageE2e, EveryByteComesBackAfterSaveStopAndLoad) {
  if (std::string why = MountedDrive::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ImageDir images;
  const std::string image = images.path + "/drive.img";
  const std::vector<std::string> args = {"--size", "512M", "--image", image};
  std::vector<std::string> before;
  {
    MountedDrive drive;
    ASSERT_TRUE(drive.Start(args)) << drive.Log();
    ASSERT_NO_FATAL_FAILURE(Fill(drive.Dir()));
    before = Snapshot(drive.Dir());
    ASSERT_EQ(drive.Stop(), 0) << drive.Log();
    EXPECT_NE(drive.Log().find("stopped; saved the drive to " + image), std::string::npos)
        << drive.Log();
  }
  {
    MountedDrive drive;
    ASSERT_TRUE(drive.Start(args)) << drive.Log();
    EXPECT_EQ(Snapshot(drive.Dir()), before);
    ASSERT_EQ(drive.Stop(), 0) << drive.Log();
  }

  // Images this drive cannot use: refused before anything is mounted, and
  // left as they were.
  const std::string cut = images.path + "/cut.img";
  fs::copy_file(image, cut);
  // Cut inside the base: a cut in the segment the second stop added would
  // only be a torn tail, and load as the save before it.
  fs::resize_file(cut, fs::file_size(image) / 2);
  const std::string whole = ReadWhole(image), cutBytes = ReadWhole(cut);
  const struct {
    std::string args;
    std::string message;
  } refused[] = {
      {"--size 128M --load " + image, "does not fit the drive: its files need "},
      {"--size 512M --load " + cut, ": the file ends inside its content (truncated)"},
  };
  for (const auto& r : refused) {
    const std::string point = images.path + "/mnt";
    fs::create_directories(point);
    const Outcome out = RunProgram("--device-type any " + r.args + " " + point);
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_NE(out.output.find(r.message), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find("mounted at"), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find("device:"), std::string::npos) << "refused before the device";
  }
  EXPECT_EQ(ReadWhole(image), whole);
  EXPECT_EQ(ReadWhole(cut), cutBytes);
}

TEST(ImageE2e, ASaveUnderAWriterKeepsWhatWasWrittenBeforeAndFailsNoRequest) {
  if (std::string why = MountedDrive::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ImageDir images;
  const std::string image = images.path + "/drive.img";
  MountedDrive drive;
  ASSERT_TRUE(drive.Start({"--size", "256M"})) << drive.Log();
  // Enough bytes that the save takes a while.
  ASSERT_EQ(WriteWhole(drive.Path("base"), Pattern(120 * kMiB, 1)), 0);

  constexpr size_t kFileBytes = 256 * 1024;
  // How many files fit beside the base (100 MiB of the 136 free): however
  // long the save takes next to the writer, the drive never fills up.
  constexpr int kMostFiles = 400;
  std::atomic<int> written{0}, failed{0};
  std::atomic<bool> stop{false}, done{false};
  std::thread writer([&] {
    for (int i = 0; !stop && i < kMostFiles; ++i) {
      if (WriteWhole(drive.Path("w" + std::to_string(i)), Pattern(kFileBytes, 100 + i)) != 0) {
        ++failed;
      }
      ++written;
    }
    done = true;
  });
  while (written < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int before = written;
  const Outcome saved = RunProgram("save " + image);
  const int after = written;
  while (written < after + 20 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  writer.join();
  EXPECT_EQ(saved.status, 0) << saved.output;
  EXPECT_EQ(failed, 0);
  // Saving onto the drive itself would wait for itself: refused at once.
  const Outcome onDrive = RunProgram("save " + drive.Path("self.img"));
  EXPECT_EQ(onDrive.status, 1);
  EXPECT_NE(onDrive.output.find("on the drive itself"), std::string::npos) << onDrive.output;
  ASSERT_EQ(drive.Stop(), 0) << drive.Log();

  MountedDrive loaded;
  ASSERT_TRUE(loaded.Start({"--size", "256M", "--load", image})) << loaded.Log();
  EXPECT_EQ(Digest(ReadWhole(loaded.Path("base"))), Digest(Pattern(120 * kMiB, 1)));
  for (int i = 0; i < after; ++i) {
    const std::string path = loaded.Path("w" + std::to_string(i));
    const std::string expected = Pattern(kFileBytes, 100 + i);
    if (i < before) {
      EXPECT_EQ(Digest(ReadWhole(path)), Digest(expected)) << path;
    } else if (access(path.c_str(), F_OK) == 0) {
      // Written while the save ran: whatever it held when the save read it.
      const std::string got = ReadWhole(path);
      EXPECT_EQ(got, expected.substr(0, got.size())) << path;
    }
  }
  ASSERT_EQ(loaded.Stop(), 0) << loaded.Log();
}

// Deeper than older images held: the stop saves it all, and it comes back.
// In the slow suite: 16 s in a release build, minutes under the sanitizers.
TEST(ImageE2eSlow, ADeepChainOfDirectoriesIsSavedAtStopAndComesBack) {
  if (std::string why = MountedDrive::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kLevels = 5000;
  ImageDir images;
  const std::string image = images.path + "/drive.img";
  const std::vector<std::string> args = {"--size", "128M", "--image", image};
  // Walks the chain one directory at a time; making each level first when
  // asked. The descriptor of the deepest directory, or -1.
  auto descend = [](const std::string& root, bool make) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kLevels && fd >= 0; ++level) {
      if (make && mkdirat(fd, "d", 0755) != 0) ADD_FAILURE() << "mkdir at level " << level;
      const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    return fd;
  };
  {
    MountedDrive drive;
    ASSERT_TRUE(drive.Start(args)) << drive.Log();
    ASSERT_EQ(WriteWhole(drive.Path("important.txt"), Pattern(3000, 1)), 0);
    const int bottom = descend(drive.Dir(), true);
    ASSERT_GE(bottom, 0);
    const std::string bytes = Pattern(20000, 2);
    const int fd = openat(bottom, "bottom", O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    close(bottom);
    ASSERT_EQ(drive.Stop(), 0) << drive.Log();
    EXPECT_NE(drive.Log().find("stopped; saved the drive to " + image), std::string::npos)
        << drive.Log();
  }
  MountedDrive drive;
  ASSERT_TRUE(drive.Start(args)) << drive.Log();
  EXPECT_EQ(ReadWhole(drive.Path("important.txt")), Pattern(3000, 1));
  const int bottom = descend(drive.Dir(), false);
  ASSERT_GE(bottom, 0);
  const int fd = openat(bottom, "bottom", O_RDONLY);
  std::string bytes(30000, '\0');
  EXPECT_EQ(read(fd, bytes.data(), bytes.size()), 20000);
  bytes.resize(20000);
  EXPECT_EQ(bytes, Pattern(20000, 2));
  close(fd);
  close(bottom);
  EXPECT_EQ(drive.Stop(), 0) << drive.Log();
}

TEST(ImageE2e, AFailedSaveAtStopEndsWithStatusOneAndKeepsTheEarlierImage) {
  if (std::string why = MountedDrive::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ImageDir images;
  const std::string image = images.path + "/drive.img";
  MountedDrive drive;
  ASSERT_TRUE(drive.Start({"--image", image})) << drive.Log();
  ASSERT_EQ(WriteWhole(drive.Path("a"), Pattern(50000, 1)), 0);
  ASSERT_EQ(RunProgram("save " + image).status, 0);
  const std::string earlier = ReadWhole(image);
  ASSERT_EQ(WriteWhole(drive.Path("b"), Pattern(50000, 2)), 0);

  // The image's folder becomes read-only, even for root.
  if (mount(images.path.c_str(), images.path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, images.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
          0) {
    drive.Stop();
    GTEST_SKIP() << "cannot make a read-only bind mount here (needs root)";
  }
  const Outcome save = RunProgram("save " + image);
  EXPECT_EQ(save.status, 1);
  EXPECT_NE(save.output.find("Read-only file system"), std::string::npos) << save.output;
  EXPECT_EQ(drive.Stop(), 1);
  EXPECT_NE(drive.Log().find("cannot save the drive to " + image), std::string::npos)
      << drive.Log();
  umount2(images.path.c_str(), MNT_DETACH);
  EXPECT_EQ(ReadWhole(image), earlier);
}

TEST(ImageE2e, AKilledProgramComesBackWithItsLastSave) {
  if (std::string why = MountedDrive::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ImageDir images;
  const std::string image = images.path + "/drive.img";
  MountedDrive drive;
  ASSERT_TRUE(drive.Start({"--image", image, "--save-every", "0"})) << drive.Log();
  ASSERT_EQ(WriteWhole(drive.Path("a"), Pattern(3 * kMiB + 7, 1)), 0);
  ASSERT_EQ(WriteWhole(drive.Path("b"), Pattern(5000, 2)), 0);
  ASSERT_EQ(RunProgram("save").status, 0);
  const uintmax_t whole = fs::file_size(image);
  // The second save adds what changed to the file.
  ASSERT_EQ(WriteWhole(drive.Path("a"), Pattern(3 * kMiB + 7, 3)), 0);
  fs::create_directories(drive.Path("dir"));
  fs::rename(drive.Path("b"), drive.Path("dir/b"));
  const Outcome second = RunProgram("save");
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("bytes written"), std::string::npos) << second.output;
  EXPECT_GT(fs::file_size(image), whole);
  const std::vector<std::string> saved = Snapshot(drive.Dir());
  ASSERT_EQ(WriteWhole(drive.Path("unsaved"), Pattern(1000, 4)), 0);
  drive.Kill();
  ASSERT_TRUE(drive.Restart({"--image", image, "--save-every", "1s"})) << drive.Log();
  EXPECT_EQ(Snapshot(drive.Dir()), saved);

  // Saved on its own every second, on the thread that answers commands: an
  // answer comes between saves. Once the file grows after one answered
  // after the write, a save begun after the write is under way (every save
  // adds to the file), and the next answer comes once it is done.
  ASSERT_EQ(WriteWhole(drive.Path("later"), Pattern(2 * kMiB, 5)), 0);
  const std::vector<std::string> later = Snapshot(drive.Dir());
  ASSERT_EQ(RunProgram("status").status, 0);
  const uintmax_t size = fs::file_size(image);
  EXPECT_TRUE(WaitUntil([&] { return fs::file_size(image) != size; })) << "no save came";
  ASSERT_EQ(RunProgram("status").status, 0);
  drive.Kill();
  ASSERT_TRUE(drive.Restart({"--image", image})) << drive.Log();
  EXPECT_EQ(Snapshot(drive.Dir()), later);
  EXPECT_EQ(drive.Stop(), 0) << drive.Log();
}

}  // namespace
}  // namespace orbelune::e2e
