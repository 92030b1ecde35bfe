// The read-only attribute and the write bits, whichever side changes them:
// the tree's setters on items, and the plain rule the bridge applies to a
// volume that keeps no modes.
#include "tree_fixture.h"

namespace orbelune::test {
namespace {

constexpr uint32_t kArchive = 0x20;

TEST(ReadOnlyRule, EachSideKeepsTheOtherInStep) {
  TreeRig rig(0);
  tfileitem* f = rig.Add(rig.Root(), u"f");
  tfileitem* d = rig.Add(rig.Root(), u"d", fkDirectory);
  struct Step {
    const char* what;
    tfileitem* item;
    bool byMode;  // SetPermissions, else SetAttributes
    uint32_t value;
    uint32_t mode, attributes;
  };
  // One item's history: each step starts from the one before.
  const Step steps[] = {
      {"default mode under read-only", f, false, FILE_ATTRIBUTE_READONLY, 0,
       FILE_ATTRIBUTE_READONLY},
      {"a directory's type asked for a file", f, true, kPosixDirectory | 0755, kPosixRegular | 0755,
       FILE_ATTRIBUTE_NORMAL},
      {"no write bits", f, true, 04555, kPosixRegular | 04555, FILE_ATTRIBUTE_READONLY},
      {"a write bit again", f, true, 0604, kPosixRegular | 0604, FILE_ATTRIBUTE_NORMAL},
      {"read-only from Windows", f, false, FILE_ATTRIBUTE_READONLY | kArchive, kPosixRegular | 0404,
       FILE_ATTRIBUTE_READONLY | kArchive},
      {"writable gives the owner its write bit back", f, false, kArchive, kPosixRegular | 0604,
       kArchive},
      {"a write bit beside others", f, true, 0640, kPosixRegular | 0640, kArchive},
      {"a file's type asked for a directory", d, true, 0700, kPosixDirectory | 0700,
       FILE_ATTRIBUTE_DIRECTORY},
      {"a directory without write bits", d, true, 0500, kPosixDirectory | 0500,
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY},
  };
  d->Attributes = FILE_ATTRIBUTE_DIRECTORY;
  uint64_t clock = 133000000000000000ULL;
  for (const Step& k : steps) {
    SCOPED_TRACE(k.what);
    rig.os.FileTime = ++clock;
    const uint64_t changed = k.item->ChangeTime;
    if (k.byMode) {
      FileTree::SetPermissions(k.item, k.value);
      EXPECT_EQ(k.item->ChangeTime, changed);  // the caller stamps once for all
    } else {
      rig.tree.SetAttributes(k.item, k.value);
      EXPECT_EQ(k.item->ChangeTime, clock);
    }
    EXPECT_EQ(k.item->Mode, k.mode);
    EXPECT_EQ(k.item->Attributes, k.attributes);
  }
  EXPECT_EQ(PosixModeOf(*rig.Add(rig.Root(), u"plain")), kPosixRegular | 0644);
}

// What the bridge shows and asks for when the volume has no modes of its own.
TEST(ReadOnlyRule, PlainFunctionsOnAttributesAndModes) {
  EXPECT_EQ(ModeUnderAttributes(0100666, FILE_ATTRIBUTE_READONLY), 0100444u);
  EXPECT_EQ(ModeUnderAttributes(0100666, kArchive), 0100666u);
  EXPECT_EQ(AttributesAfterMode(0, 0644, false), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(AttributesAfterMode(0, 0444, false), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(AttributesAfterMode(FILE_ATTRIBUTE_NORMAL, 0555, true), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(AttributesAfterMode(FILE_ATTRIBUTE_READONLY, 0755, true), 0u);
  EXPECT_EQ(ModeAfterAttributes(0444, 0), 0644u);
  EXPECT_EQ(ModeAfterAttributes(0464, 0), 0464u);
}

}  // namespace
}  // namespace orbelune::test
