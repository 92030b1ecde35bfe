// Saving and loading on simulated stores: every kind of item and every size
// threshold comes back alike; a save that fails leaves the earlier image as
// it was; an image too large for the drive, or unreadable, is refused with
// the drive left empty.
#include <gtest/gtest.h>

#include <functional>

#include "image_rig.h"

namespace orbelune::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Files on both sides of every threshold (the small-file limit, the image's
// 1 MiB block, the 32 MiB chunk), named-stream items, empty directories, a
// deep path, a name outside ASCII, a listing order that is not sorted,
// attributes and times of every item, and what POSIX systems keep: modes,
// owners, change times, a symbolic link, a FIFO, a socket and a device node.
void Fill(ImageRig& rig) {
  tfileitem* root = rig.Root();
  ImageRig::Stamp(root, 500);
  root->Attributes = FILE_ATTRIBUTE_DIRECTORY | kHiddenAttribute;
  const uint64_t sizes[] = {0, 1, 8192, 8193, kMiB, kMiB + 1, ChunkSize + 1, 2 * ChunkSize + 12345};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    rig.AddFile(root, u"size-" + std::u16string(1, static_cast<char16_t>(u'a' + i)),
                Pattern(i, static_cast<size_t>(sizes[i])), 1000 + 10 * i);
  }
  tfileitem* z = rig.AddDir(root, u"z", 2000);
  rig.AddDir(root, u"b-empty", 2010);
  tfileitem* text = rig.AddFile(z, u"a.txt", Pattern(11, 300), 2020);
  text->Attributes = FILE_ATTRIBUTE_READONLY | kArchiveAttribute;
  rig.AddFile(z, u"a.txt:s1", Pattern(12, 10000), 2030);
  rig.AddFile(z, u"a.txt:s2", {}, 2040);
  rig.AddFile(z, u"\u00e4\u00df\u4e2d", Pattern(13, 5), 2050);
  tfileitem* dir = rig.AddDir(z, u"deep", 2060);
  for (int level = 0; level < 60; ++level)
    dir = rig.AddDir(dir, u"level" + std::u16string(1, static_cast<char16_t>(u'A' + level % 26)),
                     3000 + level);
  rig.AddFile(dir, u"bottom", Pattern(14, 9000), 4000);
  rig.AddDir(dir, u"empty", 4010);

  auto posix = [](tfileitem* item, uint32_t mode, uint32_t uid, uint64_t device = 0) {
    item->Mode = mode;
    item->Uid = uid;
    item->Gid = uid + 1;
    item->Device = device;
    item->ChangeTime = item->LastWriteTime + 5;
    return item;
  };
  posix(root, kPosixDirectory | 01777, 0);
  posix(z, kPosixDirectory | 0750, 1000);
  posix(text, kPosixRegular | 04755, 1000);
  const std::string target = "../z/a.txt";
  posix(rig.AddFile(root, u"link", std::vector<uint8_t>(target.begin(), target.end()), 5000),
        kPosixSymlink | 0777, 1001);
  posix(rig.AddFile(root, u"fifo", {}, 5010), kPosixFifo | 0640, 1002);
  posix(rig.AddFile(root, u"sock", {}, 5020), kPosixSocket | 0755, 1003);
  posix(rig.AddFile(root, u"null", {}, 5030), kPosixCharDevice | 0666, 0, 0x103);
}

TEST(ImageRoundTrip, EveryItemComesBackAlike) {
  ImageRig rig(3);
  Fill(rig);
  const std::vector<std::string> before = Describe(rig.tree);
  std::string error;
  ASSERT_TRUE(rig.Save("img", &error)) << error;
  rig.Clear();
  ASSERT_TRUE(rig.Load("img", &error)) << error;
  EXPECT_EQ(Describe(rig.tree), before);
  EXPECT_EQ(CheckTree(rig.tree), "");
  // Loaded files sit where closed files sit: up to the small-file limit in
  // host memory, beyond it in the store.
  EXPECT_EQ(rig.Root()->Children[2]->Kind, fkRam);
  EXPECT_EQ(rig.Root()->Children[3]->Kind, fkVram);
}

TEST(ImageRoundTrip, ShortReadsAreEnoughAndAFailedReadRefusesTheImage) {
  ImageRig rig(1);
  rig.AddFile(rig.Root(), u"f", Pattern(1, 3 * kMiB / 2), 10);
  rig.AddFile(rig.Root(), u"g", Pattern(2, 100), 20);
  const std::vector<std::string> before = Describe(rig.tree);
  ASSERT_TRUE(rig.Save("img"));
  rig.Clear();

  rig.files.ReadPiece = 4093;
  std::string error;
  ASSERT_TRUE(rig.Load("img", &error)) << error;
  EXPECT_EQ(Describe(rig.tree), before);
  rig.Clear();

  rig.files.ReadFailsAt = kMiB;  // inside the first file's content
  EXPECT_FALSE(rig.Load("img", &error));
  EXPECT_NE(error.find("record 1: reading failed"), std::string::npos) << error;
  EXPECT_TRUE(rig.Root()->Children.empty());
  EXPECT_EQ(rig.store.FreeBytes(), rig.store.Capacity());
}

TEST(ImageRoundTrip, AnImageTheDriveCannotHoldIsRefusedWithBothSizes) {
  ImageRig big(1);
  big.AddFile(big.Root(), u"f", Pattern(1, 3 * kMiB), 10);
  // A file too small for the store takes its blocks of the drive in host
  // memory: it is counted too.
  big.AddFile(big.Root(), u"small", Pattern(2, 100), 10);
  ASSERT_TRUE(big.Save("img"));

  ImageRig small(0);  // no store at all: no room for any byte
  small.files.Files = big.files.Files;
  std::string error;
  EXPECT_FALSE(small.Load("img", &error));
  EXPECT_NE(error.find("does not fit the drive"), std::string::npos) << error;
  EXPECT_NE(error.find("3149824 bytes (3 MiB)"), std::string::npos) << error;
  EXPECT_NE(error.find("the drive has 0 bytes"), std::string::npos) << error;
  EXPECT_TRUE(small.Root()->Children.empty());
}

TEST(ImageRoundTrip, AFailedSaveLeavesTheEarlierImageAndTheDrive) {
  const std::string path = "/images/img";
  struct Case {
    const char* name;
    std::function<void(ImageRig&)> fault;
    const char* message;
  };
  const Case cases[] = {
      {"disk full", [](ImageRig& r) { r.files.SpaceLeft = 5000; }, "No space left on device"},
      {"unwritable", [](ImageRig& r) { r.files.UnwritablePrefix = "/images/"; },
       "Permission denied"},
      {"flush", [](ImageRig& r) { r.files.FailFlush = true; }, "flushing"},
      {"rename", [](ImageRig& r) { r.files.FailRename = true; }, "renaming"},
      {"device read",
       [](ImageRig& r) {
         // Its last chunk is not in a cache slot, so the save must fetch it.
         tfileitem* far = r.Add(r.Root(), u"far");
         ASSERT_EQ(SetLength(r.tree, far, 4 * ChunkSize + 20000, 0), STATUS_SUCCESS);
         // Grown bytes read as zeros without the device: make the far end real.
         const std::vector<uint8_t> tail = Pattern(3, 20000);
         ASSERT_EQ(r.tree.WriteContent(far, 4 * ChunkSize, tail.data(), tail.size()),
                   STATUS_SUCCESS);
         r.cl.Faults().FailAlways(ClCall::kEnqueueReadBuffer, kClOutOfHostMemory);
       },
       "graphics device failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRig rig(3);
    rig.AddFile(rig.Root(), u"old", Pattern(1, 20000), 10);
    ASSERT_TRUE(rig.Save(path));
    const std::string earlier = rig.files.Files[path];
    rig.AddFile(rig.Root(), u"new", Pattern(2, 3 * kMiB), 20);
    const std::vector<std::string> drive = Describe(rig.tree);

    c.fault(rig);
    std::string error;
    EXPECT_FALSE(rig.Save(path, &error));
    EXPECT_NE(error.find("cannot save the drive to " + path + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(rig.files.Files[path], earlier);
    EXPECT_TRUE(rig.files.Temporary.empty());
    EXPECT_TRUE(rig.lock.try_lock()) << "requests would wait for ever";
    rig.lock.unlock();

    // The drive is as it was, and once the fault is gone a save succeeds.
    rig.cl.Faults().Clear();
    rig.files = SimFiles();
    if (std::string(c.name) != "device read") {
      EXPECT_EQ(Describe(rig.tree), drive);
    }
    EXPECT_EQ(CheckTree(rig.tree), "");
    EXPECT_TRUE(rig.Save(path, &error)) << error;
  }
}

}  // namespace
}  // namespace orbelune::test
