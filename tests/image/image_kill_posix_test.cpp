// A saving process killed outright (SIGKILL) on a real file system: a child
// saves the drive to one image again and again, each time with every file
// holding its save's number, and tells the parent after each; the parent
// kills it at a varying point and loads the file. It must load as one whole
// save: the last one reported, or the one after it when that got to the
// disk before the kill. Rounds run through segment saves and whole rewrites.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "image/image_saver.h"
#include "image_rig.h"
#include "platform/posix/durable_files_posix.h"

namespace orbelune::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;

tfileitem* Child(tfileitem* dir, const std::u16string& name) {
  for (tfileitem* child : dir->Children)
    if (child->Name == name) return child;
  return nullptr;
}

// The child: never returns.
[[noreturn]] void SaveForEver(const std::string& path, int report) {
  ImageRig rig(3);
  PosixDurableFiles files;
  ImageSaver saver(files, path);
  tfileitem* big = rig.AddFile(rig.Root(), u"big", std::vector<uint8_t>(3 * kMiB + 5, 0));
  tfileitem* small = rig.AddFile(rig.Root(), u"small", std::vector<uint8_t>(100, 0));
  for (uint32_t save = 1;; ++save) {
    const std::vector<uint8_t> bytes(static_cast<size_t>(big->Size), static_cast<uint8_t>(save));
    // Every other save changes one block only: segments of both sizes.
    const uint64_t n = save % 2 == 0 ? bytes.size() : 1000;
    if (rig.tree.WriteContent(big, 0, bytes.data(), n) != STATUS_SUCCESS ||
        rig.tree.WriteContent(big, bytes.size() - 1, bytes.data(), 1) != STATUS_SUCCESS ||
        rig.tree.WriteContent(small, 0, bytes.data(), 100) != STATUS_SUCCESS) {
      _exit(3);
    }
    std::string error;
    if (!saver.Save(rig.tree, rig.lock, nullptr, &error)) _exit(4);
    if (write(report, &save, sizeof save) != sizeof save) _exit(5);
  }
}

// The save number every file holds, or 0 when they disagree.
uint32_t SaveNumber(FileTree& tree) {
  tfileitem* big = Child(&tree.RootItem, u"big");
  tfileitem* small = Child(&tree.RootItem, u"small");
  if (big == nullptr || small == nullptr) return 0;
  uint8_t first = 0, last = 0, other = 0;
  if (tree.ReadContent(big, 0, &first, 1) != STATUS_SUCCESS ||
      tree.ReadContent(big, static_cast<uint64_t>(big->Size) - 1, &last, 1) != STATUS_SUCCESS ||
      tree.ReadContent(small, 99, &other, 1) != STATUS_SUCCESS) {
    return 0;
  }
  return first == last && last == other ? last : 0;
}

TEST(ImageKilled, AProcessKilledWhileSavingLeavesAWholeSave) {
  char pattern[] = "/tmp/orbelune-kill-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern, path = dir + "/drive.img";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(path);
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipes[0]);
      SaveForEver(path, pipes[1]);
    }
    close(pipes[1]);
    // A few saves, then a kill at a point that moves from round to round.
    uint32_t reported = 0;
    while (reported < static_cast<uint32_t>(2 + round % 3) &&
           read(pipes[0], &reported, sizeof reported) == sizeof reported) {
    }
    usleep(static_cast<useconds_t>(round * 1500));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (uint32_t next = 0; read(pipes[0], &next, sizeof next) == sizeof next;) reported = next;
    close(pipes[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_GE(reported, 1u);

    ImageRig rig(3);
    PosixDurableFiles files;
    std::string error;
    ASSERT_TRUE(LoadDriveImage(rig.tree, files, path, nullptr, &error)) << error;
    const uint32_t loaded = SaveNumber(rig.tree);
    EXPECT_TRUE(loaded == reported || loaded == reported + 1)
        << "loaded save " << loaded << ", the last reported " << reported;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orbelune::test
