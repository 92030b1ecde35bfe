// Create and open at the callback: every disposition against an existing
// file, an existing directory and a missing name; refusals in forms only a
// create can take; the directory flag and attribute.
#include <string>

#include "adapter_rig.h"

namespace orbelune::test {
namespace {

// What \x names before the create under test; for kMissing the test makes nothing first.
enum class Target { kFile, kDirectory, kMissing };

// One row of the table below. Status and opensHandle are separate answers: FILE_OPEN_IF on an
// existing file returns STATUS_OBJECT_NAME_COLLISION and still yields a handle, so neither can be
// worked out from the other.
struct DispositionCase {
  uint32_t disposition;
  Target target;
  NTSTATUS status;
  bool opensHandle;
  bool emptied;  // an existing 100-byte file lost its content
};

class CreateDispositions : public ::testing::TestWithParam<DispositionCase> {};

// Each row runs on its own rig, whose destructor also runs CheckTree, so a create that answers
// correctly but leaves the tree inconsistent still fails.
TEST_P(CreateDispositions, AnswerAndEffect) {
  const DispositionCase& c = GetParam();
  VolumeRig rig;
  if (c.target == Target::kFile) rig.MakeFile(u"\\x", Pattern(1, 100));
  if (c.target == Target::kDirectory) rig.MakeDirectory(u"\\x");
  const uint32_t attributes = 0x20;  // archive: shows whether SUPERSEDE replaced them

  SimDriver::Handle h = 0;
  // The create asks for \X where the setup made \x, so an existing item is found only if names
  // match without regard to case. For a missing name the new item must keep the case asked for, X,
  // although the lookup by \x finds it.
  NTSTATUS status =
      rig.driver->Create(u"\\X", SimDriver::CreateArgs{c.disposition, 0, attributes, 0}, &h);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(h != 0, c.opensHandle);

  tfileitem* item = rig.Item(u"\\x");
  if (c.target == Target::kMissing) {
    EXPECT_EQ(item != nullptr, c.opensHandle) << "created exactly when a handle opened";
    if (item != nullptr) {
      EXPECT_EQ(item->Name, u"X");
      EXPECT_EQ(item->Kind, fkEmpty);
      EXPECT_EQ(item->Attributes, attributes);
    }
  } else {
    ASSERT_NE(item, nullptr);
    if (c.target == Target::kFile) {
      // The 100 bytes written by the setup keep the file in fkRam; once emptied it must be fkEmpty
      // with size 0, not an fkRam item of no length.
      EXPECT_EQ(item->Size, c.emptied ? 0 : 100);
      EXPECT_EQ(item->Kind, c.emptied ? fkEmpty : fkRam);
      // Emptying and replacing attributes are separate effects. FILE_OVERWRITE cuts the file to 0
      // bytes but leaves FILE_ATTRIBUTE_NORMAL despite the 0x20 passed in, while FILE_SUPERSEDE
      // empties it and stores 0x20.
      uint32_t expectAttributes =
          c.disposition == FILE_SUPERSEDE ? attributes : FILE_ATTRIBUTE_NORMAL;
      EXPECT_EQ(item->Attributes, expectAttributes);
    } else {
      // A directory comes through every disposition with its kind and attributes unchanged,
      // FILE_SUPERSEDE included, so the archive bit passed in must not show up here.
      EXPECT_EQ(item->Kind, fkDirectory);
      EXPECT_EQ(item->Attributes, FILE_ATTRIBUTE_DIRECTORY);
    }
  }
  if (h != 0) {
    EXPECT_EQ(rig.ItemOf(h), item);
    // The setup closed its own handle, so the count is exactly this create's one; Close must bring
    // it back to 0.
    EXPECT_EQ(item->OpenHandles, 1u);
    EXPECT_EQ(rig.driver->Info(h).IsDirectory != 0, c.target == Target::kDirectory);
    rig.driver->Close(h);
  }
  // Also reached without a handle: FILE_CREATE on an existing \x collides, and the item found must
  // not have kept a count from the attempt.
  if (item != nullptr) {
    EXPECT_EQ(item->OpenHandles, 0u) << "a failed create holds nothing";
  }
}

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kCollision = STATUS_OBJECT_NAME_COLLISION;
// An NTSTATUS, distinct from Target::kMissing; the scoped enum lets both names stand side by side
// in the rows.
constexpr NTSTATUS kMissing = STATUS_OBJECT_NAME_NOT_FOUND;

// Six dispositions against three targets, 18 rows. A collision closes the door only for
// FILE_CREATE; for FILE_OPEN_IF and FILE_OVERWRITE_IF it reports that the item was already there,
// with the handle open. Only existing files are marked emptied, by FILE_SUPERSEDE, FILE_OVERWRITE
// and FILE_OVERWRITE_IF.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateDispositions,
    ::testing::Values(DispositionCase{FILE_SUPERSEDE, Target::kFile, kOk, true, true},
                      DispositionCase{FILE_SUPERSEDE, Target::kDirectory, kOk, true, false},
                      DispositionCase{FILE_SUPERSEDE, Target::kMissing, kOk, true, false},
                      DispositionCase{FILE_OPEN, Target::kFile, kOk, true, false},
                      DispositionCase{FILE_OPEN, Target::kDirectory, kOk, true, false},
                      DispositionCase{FILE_OPEN, Target::kMissing, kMissing, false, false},
                      DispositionCase{FILE_CREATE, Target::kFile, kCollision, false, false},
                      DispositionCase{FILE_CREATE, Target::kDirectory, kCollision, false, false},
                      DispositionCase{FILE_CREATE, Target::kMissing, kOk, true, false},
                      DispositionCase{FILE_OPEN_IF, Target::kFile, kCollision, true, false},
                      DispositionCase{FILE_OPEN_IF, Target::kDirectory, kCollision, true, false},
                      DispositionCase{FILE_OPEN_IF, Target::kMissing, kOk, true, false},
                      DispositionCase{FILE_OVERWRITE, Target::kFile, kOk, true, true},
                      DispositionCase{FILE_OVERWRITE, Target::kDirectory, kOk, true, false},
                      DispositionCase{FILE_OVERWRITE, Target::kMissing, kMissing, false, false},
                      DispositionCase{FILE_OVERWRITE_IF, Target::kFile, kCollision, true, true},
                      DispositionCase{FILE_OVERWRITE_IF, Target::kDirectory, kCollision, true,
                                      false},
                      DispositionCase{FILE_OVERWRITE_IF, Target::kMissing, kOk, true, false}));

struct RefusalCase {
  std::u16string path;
  uint32_t disposition;
  uint32_t options;
  NTSTATUS status;
};

// Failures that leave the tree as it was, in forms only a create at the
// callback can take (the behaviour suite has those any client can ask):
// \dir, \dir\f and \file exist.
TEST(Create, RefusalsChangeNothing) {
  // One unit over the 255 a component may have. It is used as a parent in the path, so a bad name
  // there must answer as invalid, not as a path that was not found.
  const std::u16string longName(256, u'n');
  // Several rows fix which check wins. A trailing backslash is an invalid name after \dir but a
  // missing path after \file, since a file cannot be a parent. FILE_CREATE on \file with
  // FILE_DIRECTORY_FILE answers STATUS_NOT_A_DIRECTORY, not the collision it gives without that
  // option.
  const RefusalCase cases[] = {
      {u"", FILE_OPEN_IF, 0, STATUS_OBJECT_NAME_INVALID},
      {u"\\dir\\", FILE_OPEN_IF, 0, STATUS_OBJECT_NAME_INVALID},
      {u"\\dir\\", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
      {u"\\" + longName + u"\\x", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
      {u"\\file\\x", FILE_CREATE, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\file\\x", FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\file\\", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\dir\\\\x", FILE_CREATE, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\SYSTEM VOLUME INFORMATION", FILE_SUPERSEDE, 0, STATUS_NO_SUCH_FILE},
      {u"\\", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
      {u"\\file", FILE_OVERWRITE_IF, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
      {u"\\file", FILE_SUPERSEDE, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
      {u"\\file", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
  };
  VolumeRig rig;
  rig.MakeDirectory(u"\\dir");
  rig.MakeFile(u"\\dir\\f");
  rig.MakeFile(u"\\file", Pattern(2, 100));
  // All cases share one rig, and the listings and bytes are compared after each, so damage is
  // reported under the path that caused it.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    SimDriver::Handle h = 0;
    EXPECT_EQ(rig.driver->Create(c.path, SimDriver::CreateArgs{c.disposition, c.options, 0, 0}, &h),
              c.status);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(rig.List(u"\\"), (std::vector<std::u16string>{u"dir", u"file"}));
    EXPECT_EQ(rig.List(u"\\dir"), (std::vector<std::u16string>{u"f"}));
    // Reading the bytes back matters for the FILE_SUPERSEDE and FILE_OVERWRITE_IF rows, which
    // could empty \file before refusing; the listings alone would not show that.
    EXPECT_EQ(rig.ReadFileAt(u"\\file"), Pattern(2, 100));
  }
}

// Names Windows takes but Linux could not reach are never made, so that a
// drive's image loads on both; a pair of surrogates is one character.
TEST(Create, OnlyNamesBothSystemsReachAreMade) {
  const char16_t high = 0xD83D, low = 0xDE00;
  // U+4E2D takes three bytes in UTF-8, so 85 of them make 255 bytes and pass, while 86 make 258
  // and fail. The row of 255 units shows that the byte limit holds even where the count of UTF-16
  // units fits.
  const struct {
    const char* what;
    std::u16string name;
    NTSTATUS status;
  } cases[] = {
      {"255 bytes of UTF-8", std::u16string(85, u'\u4e2d'), STATUS_SUCCESS},
      {"258 bytes of UTF-8", std::u16string(86, u'\u4e2d'), STATUS_OBJECT_NAME_INVALID},
      {"255 units, 765 bytes", std::u16string(255, u'\u4e2d'), STATUS_OBJECT_NAME_INVALID},
      {"a surrogate pair", std::u16string(u"pair") + high + low, STATUS_SUCCESS},
      {"a lone high surrogate", std::u16string(u"lone") + high, STATUS_OBJECT_NAME_INVALID},
      {"a lone low surrogate", low + std::u16string(u"lone"), STATUS_OBJECT_NAME_INVALID},
      {"a pair the wrong way round", std::u16string{low, high}, STATUS_OBJECT_NAME_INVALID},
  };
  for (uint32_t options : {0u, uint32_t{FILE_DIRECTORY_FILE}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (options != 0 ? ", a directory" : ", a file"));
      // A fresh volume for each name lets the root listing be checked as exactly one entry or
      // none.
      VolumeRig rig;
      SimDriver::Handle h = 0;
      EXPECT_EQ(
          rig.driver->Create(u"\\" + c.name, SimDriver::CreateArgs{FILE_CREATE, options, 0, 0}, &h),
          c.status);
      if (h != 0) rig.driver->Close(h);
      EXPECT_EQ(rig.List(u"\\").size(), c.status == STATUS_SUCCESS ? 1u : 0u);
    }
  }
}

TEST(Create, RootOpensAsDirectory) {
  VolumeRig rig;
  SimDriver::Handle h = rig.driver->Open(u"\\");
  ASSERT_NE(h, 0);
  // The exact value is checked, where the disposition table only asks for nonzero.
  EXPECT_EQ(rig.driver->Info(h).IsDirectory, 0xFF);
  EXPECT_EQ(rig.ItemOf(h), &rig.tree.RootItem);
}

// Either the attribute or the option is enough to make a directory, and the stored attributes gain
// the directory bit in the option's case.
TEST(Create, DirectoryBitOrOptionMakesADirectory) {
  VolumeRig rig;
  SimDriver::Handle h = 0;
  // The attribute wins even over FILE_NON_DIRECTORY_FILE for a new item.
  EXPECT_EQ(rig.driver->Create(
                u"\\a", {FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_DIRECTORY, 0}, &h),
            STATUS_SUCCESS);
  EXPECT_EQ(rig.driver->Info(h).IsDirectory, 0xFF);
  EXPECT_EQ(rig.Item(u"\\a")->Kind, fkDirectory);
  // Reuses h while \a is still open; the driver closes that handle when the rig is destroyed.
  EXPECT_EQ(rig.driver->Create(u"\\b", {FILE_CREATE, FILE_DIRECTORY_FILE, 0x2, 0}, &h),
            STATUS_SUCCESS);
  // The 0x2 passed in joined with FILE_ATTRIBUTE_DIRECTORY, 0x10, gives 0x12.
  EXPECT_EQ(rig.Item(u"\\b")->Attributes, 0x12u);
}

}  // namespace
}  // namespace orbelune::test
