// Saving again and again to one file: later saves add segments holding only
// what changed, a load finds the last committed one, and a save cut at any
// step (a torn write, a missing flush or rename) leaves a file that loads as
// the last completed save, or as the cut one when its bytes all got there.
#include <gtest/gtest.h>

#include <functional>

#include "image/image_format.h"
#include "image/image_saver.h"
#include "image_rig.h"

namespace orbelune::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;

void Write(ImageRig& rig, tfileitem* item, uint64_t offset, uint8_t value, size_t n = 1) {
  const std::vector<uint8_t> bytes(n, value);
  ASSERT_EQ(rig.tree.WriteContent(item, offset, bytes.data(), n), STATUS_SUCCESS);
}

void Resize(ImageRig& rig, tfileitem* item, uint64_t n) {
  ASSERT_EQ(SetLength(rig.tree, item, n, ChunkSize), STATUS_SUCCESS);
}

void Rename(tfileitem* item, tfileitem* dir, std::u16string name) {
  std::u16string upper = UpperAscii(name);
  FileTree::ReserveChild(dir);
  FileTree::MoveChild(item, dir, name, upper);
}

tfileitem* Child(tfileitem* dir, const std::u16string& name) {
  for (tfileitem* child : dir->Children)
    if (child->Name == name) return child;
  ADD_FAILURE() << "no such child";
  return nullptr;
}

// A drive and the changes made to it between saves, each a step that the
// crash test cuts in turn. The last change rewrites so much that its save
// writes the whole image again; the one after it adds to that image.
struct Story {
  static void Start(ImageRig& rig) {
    tfileitem* root = rig.Root();
    rig.AddFile(root, u"big", Pattern(1, 2 * kMiB + 77), 100);
    tfileitem* dir = rig.AddDir(root, u"dir", 200);
    rig.AddFile(dir, u"small", Pattern(2, 3000), 300);
    rig.AddFile(dir, u"gone", Pattern(3, kMiB + 1), 400);
    rig.AddFile(root, u"empty", {}, 500);
  }
  static std::vector<std::function<void(ImageRig&)>> Changes() {
    return {
        [](ImageRig& rig) {  // one byte in the third block, a new file
          Write(rig, Child(rig.Root(), u"big"), 2 * kMiB + 5, 0xAA);
          rig.AddFile(rig.Root(), u"new", Pattern(4, kMiB + 9), 600);
        },
        [](ImageRig& rig) {  // a move, a deletion, a file cut short and one grown
          tfileitem* dir = Child(rig.Root(), u"dir");
          Rename(Child(rig.Root(), u"new"), dir, u"moved");
          rig.tree.UnlinkItem(Child(dir, u"gone"));
          Resize(rig, Child(rig.Root(), u"big"), kMiB + 100);
          Resize(rig, Child(dir, u"small"), 70000);
          Write(rig, Child(dir, u"small"), 65000, 0x55, 100);
          Child(rig.Root(), u"empty")->Attributes |= kHiddenAttribute;
        },
        [](ImageRig& rig) {  // more than the base holds: a whole image again
          tfileitem* big = Child(rig.Root(), u"big");
          Write(rig, big, 0, 0x11, static_cast<size_t>(big->Size));
          rig.AddFile(rig.Root(), u"huge", Pattern(5, 4 * kMiB), 700);
        },
        [](ImageRig& rig) { Write(rig, Child(rig.Root(), u"huge"), 3 * kMiB, 0x22, 10); },
    };
  }
};

std::vector<std::string> Loaded(SimFiles& files, std::string* error,
                                ImageLayout* layout = nullptr) {
  ImageRig fresh(1);
  fresh.files.Files = files.Files;
  if (!LoadDriveImage(fresh.tree, fresh.files, "img", nullptr, error, layout)) return {};
  EXPECT_EQ(CheckTree(fresh.tree), "");
  return Describe(fresh.tree);
}

// The story's drive, saved whole once.
void StartSaved(ImageRig& rig, ImageSaver& saver) {
  Story::Start(rig);
  ImageSummary summary;
  std::string error;
  ASSERT_TRUE(saver.Save(rig.tree, rig.lock, &summary, &error)) << error;
  EXPECT_FALSE(summary.incremental);
}

TEST(ImageSegments, LaterSavesWriteWhatChangedAndLoadAsTheDriveWas) {
  ImageRig rig(1);
  ImageSaver saver(rig.files, "img");
  ASSERT_NO_FATAL_FAILURE(StartSaved(rig, saver));
  ImageSummary summary;
  std::string error;
  // Each save writes the records and the blocks changed since the one
  // before (at most 1 MiB each, plus a new file's), or the whole image.
  const struct {
    bool incremental;
    uint64_t mostWritten;
  } expected[] = {{true, 3 * kMiB}, {true, 2 * kMiB}, {false, 64 * kMiB}, {true, 2 * kMiB}};
  const auto changes = Story::Changes();
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE("save " + std::to_string(i + 1));
    changes[i](rig);
    ASSERT_TRUE(saver.Save(rig.tree, rig.lock, &summary, &error)) << error;
    EXPECT_EQ(summary.incremental, expected[i].incremental);
    EXPECT_LE(summary.writtenBytes, expected[i].mostWritten);
    EXPECT_EQ(summary.imageBytes, rig.files.Files["img"].size());
    EXPECT_EQ(Loaded(rig.files, &error), Describe(rig.tree)) << error;
  }

  // A save with nothing changed writes records only; a torn tail after the
  // last commit (a save cut short) is passed over.
  ASSERT_TRUE(saver.Save(rig.tree, rig.lock, &summary, &error)) << error;
  EXPECT_LT(summary.writtenBytes, 4096u);
  const std::vector<std::string> last = Describe(rig.tree);
  std::string& file = rig.files.Files["img"];
  const std::string committed = file;
  for (const std::string& tail :
       {std::string("xyz"), committed.substr(committed.size() - 200),
        std::string(reinterpret_cast<const char*>(image::kSegmentMark), 8) +
            std::string(100, '\0')}) {
    file = committed + tail;
    EXPECT_EQ(Loaded(rig.files, &error), last) << error;
  }

  // A program started on the file goes on adding to it, after the torn tail.
  ImageLayout layout;
  ImageRig next(1);
  next.files.Files = rig.files.Files;
  ASSERT_TRUE(LoadDriveImage(next.tree, next.files, "img", nullptr, &error, &layout)) << error;
  EXPECT_EQ(layout.committedBytes, committed.size());
  ImageSaver again(next.files, "img");
  again.Adopt(next.tree, layout);
  Write(next, Child(next.Root(), u"big"), 10, 0x33);
  ASSERT_TRUE(again.Save(next.tree, next.lock, &summary, &error)) << error;
  EXPECT_TRUE(summary.incremental);
  EXPECT_LT(summary.writtenBytes, kMiB + 4096);
  EXPECT_EQ(Loaded(next.files, &error), Describe(next.tree)) << error;
}

// Requests come in once the save has let the lock go: they change and free
// blocks it is about to write, a segment's or a whole image's.
TEST(ImageSegments, ASaveHoldsTheDriveAsItWasWhenItBegan) {
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "a whole image" : "a segment");
    ImageRig rig(1);
    ImageSaver saver(rig.files, "img");
    if (whole) {
      Story::Start(rig);
    } else {
      ASSERT_NO_FATAL_FAILURE(StartSaved(rig, saver));
    }
    ImageSummary summary;
    std::string error;
    Story::Changes()[0](rig);
    const std::vector<std::string> begun = Describe(rig.tree);
    rig.files.OnOpen = [&rig] {
      std::lock_guard<std::shared_mutex> request(rig.lock);
      tfileitem* big = Child(rig.Root(), u"big");
      Write(rig, big, 2 * kMiB + 5, 0xBB);
      Write(rig, big, 0, 0xCC, 3 * kMiB / 2);
      rig.tree.UnlinkItem(Child(rig.Root(), u"new"));
      rig.files.OnOpen = nullptr;
    };
    ASSERT_TRUE(saver.Save(rig.tree, rig.lock, &summary, &error)) << error;
    EXPECT_EQ(summary.incremental, !whole);
    EXPECT_EQ(Loaded(rig.files, &error), begun) << error;
    // What they changed is the next save's.
    ASSERT_TRUE(saver.Save(rig.tree, rig.lock, &summary, &error)) << error;
    EXPECT_TRUE(summary.incremental);
    EXPECT_EQ(Loaded(rig.files, &error), Describe(rig.tree)) << error;
  }
}

TEST(ImageSegments, AFailedSegmentLeavesTheLastSaveToReloadAndItsChangesToTheNext) {
  ImageRig rig(1);
  ImageSaver saver(rig.files, "img");
  ASSERT_NO_FATAL_FAILURE(StartSaved(rig, saver));
  tfileitem* big = Child(rig.Root(), u"big");
  ASSERT_NE(saver.Saved(big->Serial), nullptr);
  const std::vector<BlockPlace> places = saver.Saved(big->Serial)->places;
  const std::vector<std::string> saved = Describe(rig.tree);
  Story::Changes()[0](rig);
  ImageSummary summary;
  std::string error;
  rig.files.SpaceLeft = 1000;  // the disk fills up halfway through the segment
  EXPECT_FALSE(saver.Save(rig.tree, rig.lock, &summary, &error));
  ASSERT_NE(saver.Saved(big->Serial), nullptr);
  EXPECT_EQ(saver.Saved(big->Serial)->places.size(), places.size());
  EXPECT_EQ(Loaded(rig.files, &error), saved) << error;
  rig.files.SpaceLeft = UINT64_MAX;
  ASSERT_TRUE(saver.Save(rig.tree, rig.lock, &summary, &error)) << error;
  EXPECT_TRUE(summary.incremental);
  EXPECT_EQ(Loaded(rig.files, &error), Describe(rig.tree)) << error;
}

TEST(ImageSegments, ASaveCutAtAnyStepLoadsAsACompletedSave) {
  const auto changes = Story::Changes();
  for (uint64_t crash = 0;; ++crash) {
    SCOPED_TRACE("crash at step " + std::to_string(crash));
    ImageRig rig(1);
    Story::Start(rig);
    ImageSaver saver(rig.files, "img");
    std::string error;
    ASSERT_TRUE(saver.Save(rig.tree, rig.lock, nullptr, &error)) << error;
    rig.files.Steps = 0;
    rig.files.CrashAtStep = crash;
    std::vector<std::string> completed = Describe(rig.tree), cut;
    for (const auto& change : changes) {
      change(rig);
      if (!saver.Save(rig.tree, rig.lock, nullptr, &error)) {
        cut = Describe(rig.tree);
        break;
      }
      completed = Describe(rig.tree);
    }
    const std::vector<std::string> loaded = Loaded(rig.files, &error);
    ASSERT_FALSE(loaded.empty()) << error;
    if (loaded != completed) {
      EXPECT_EQ(loaded, cut);
    }
    if (!rig.files.Crashed()) break;  // every save got through: every step was cut once
  }
}

}  // namespace
}  // namespace orbelune::test
