// Delete checks, Cleanup, handles on deleted or replaced items, and rename
// and move in their forms and refusals.
#include <string>
#include <utility>

#include "adapter_rig.h"

namespace orbelune::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Every path below the root with its size, in listing order: a refused
// operation must leave this exactly as it was.
using Snapshot = std::vector<std::pair<std::u16string, int64_t>>;
void Walk(const tfileitem* dir, const std::u16string& prefix, Snapshot* out) {
  for (const tfileitem* child : dir->Children) {
    out->emplace_back(prefix + child->Name, child->Size);
    Walk(child, prefix + child->Name + u"\\", out);
  }
}
Snapshot SnapshotOf(VolumeRig& rig) {
  Snapshot s;
  Walk(&rig.tree.RootItem, u"\\", &s);
  return s;
}

TEST(Delete, Checks) {
  VolumeRig rig;
  rig.MakeDirectory(u"\\empty");
  rig.MakeFile(u"\\file");
  rig.MakeFile(u"\\ro");
  rig.Item(u"\\ro")->Attributes = FILE_ATTRIBUTE_READONLY;
  rig.Item(u"\\empty")->Attributes |= FILE_ATTRIBUTE_READONLY;

  struct Case {
    std::u16string path;
    bool directoryCall;
    NTSTATUS status;
  };
  // Rows a client reaches only through the callbacks: a deletion check on a
  // handle of the other kind, the root, and the exact status for a
  // read-only file (the behaviour suite has the rest).
  const Case cases[] = {
      {u"\\empty", false, STATUS_ACCESS_DENIED},  // even read-only, a directory first
      {u"\\file", true, STATUS_NOT_A_DIRECTORY}, {u"\\ro", false, STATUS_CANNOT_DELETE},
      {u"\\file", false, STATUS_SUCCESS},        {u"\\", true, STATUS_ACCESS_DENIED},
      {u"\\", false, STATUS_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    SimDriver::Handle h = rig.driver->Open(c.path);
    ASSERT_NE(h, 0);
    EXPECT_EQ(c.directoryCall ? rig.driver->DeleteDirectory(h) : rig.driver->DeleteFile(h),
              c.status);
    EXPECT_NE(rig.Item(c.path), nullptr) << "nothing goes before Cleanup";
    rig.driver->Close(h);
  }
}

TEST(Cleanup, DeletesOnlyWithDeleteOnClose) {
  VolumeRig rig;
  rig.MakeDirectory(u"\\d");
  rig.MakeDirectory(u"\\d\\e");
  rig.MakeFile(u"\\d\\e\\f", Pattern(1, 20000));
  rig.MakeFile(u"\\d\\g", Pattern(2, 100));
  const uint64_t freeBefore = rig.store.FreeBytes();
  SimDriver::Handle h = rig.driver->Open(u"\\d");
  rig.driver->Close(h, false);
  EXPECT_NE(rig.Item(u"\\d\\e\\f"), nullptr);
  // Cleanup does not look at children: the whole subtree goes, store space too.
  h = rig.driver->Open(u"\\d");
  rig.driver->Close(h, true);
  EXPECT_EQ(rig.Item(u"\\d"), nullptr);
  EXPECT_TRUE(rig.tree.RootItem.Children.empty());
  EXPECT_EQ(rig.store.FreeBytes(), freeBefore + 20480);

  // The root stays whole.
  rig.MakeFile(u"\\keep");
  h = rig.driver->Open(u"\\");
  rig.driver->Close(h, true);
  EXPECT_NE(rig.Item(u"\\keep"), nullptr);
  EXPECT_EQ(rig.tree.RootItem.Name, u"Orbelune");
}

// A deleted item lives on for the handles that hold it, like an unlinked
// POSIX file; its name is free at once.
TEST(Cleanup, HandlesOnADeletedFileKeepWorking) {
  VolumeRig rig;
  rig.MakeFile(u"\\f", Pattern(1, 100));
  SimDriver::Handle deleter = rig.driver->Open(u"\\f");
  SimDriver::Handle other = rig.driver->Open(u"\\f");
  ASSERT_EQ(rig.driver->DeleteFile(deleter), STATUS_SUCCESS);
  rig.driver->Cleanup(deleter, true);
  EXPECT_EQ(rig.Item(u"\\f"), nullptr);
  rig.MakeFile(u"\\f", Pattern(9, 30));  // a new file takes the name

  // Paging I/O after Cleanup still reaches the deleted file, not the new one.
  Bytes p = Pattern(2, 10);
  uint32_t done = 0;
  EXPECT_EQ(rig.driver->Write(deleter, p.data(), 10, 0, &done, true), STATUS_SUCCESS);
  rig.driver->CloseFile(deleter);
  EXPECT_EQ(rig.ReadFileAt(u"\\f"), Pattern(9, 30));

  Bytes expect = Pattern(1, 100);
  std::copy(p.begin(), p.end(), expect.begin());
  EXPECT_EQ(rig.ReadAll(other), expect);
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_EQ(rig.driver->GetInfo(other, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.nNumberOfLinks, 0u);
  EXPECT_EQ(rig.driver->SetEndOfFile(other, 20000), STATUS_SUCCESS);
  EXPECT_EQ(rig.driver->SetAllocationSize(other, 40000), STATUS_SUCCESS);
  EXPECT_EQ(rig.driver->SetAttributes(other, FILE_ATTRIBUTE_READONLY), STATUS_SUCCESS);
  FILETIME t = ToFileTime(42);
  EXPECT_EQ(rig.driver->SetTimes(other, &t, &t, &t), STATUS_SUCCESS);
  EXPECT_EQ(rig.ItemOf(other)->Attributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(rig.ItemOf(other)->CreationTime, 42u);
  EXPECT_EQ(rig.Item(u"\\f")->Attributes, FILE_ATTRIBUTE_NORMAL) << "the new file is untouched";
  // Namespace requests find no name.
  EXPECT_EQ(rig.driver->DeleteFile(other), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(rig.driver->Move(other, u"\\g", true), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(CheckTree(rig.tree), "");
  rig.driver->Close(other, true);
  EXPECT_EQ(rig.ReadFileAt(u"\\f"), Pattern(9, 30));
  EXPECT_TRUE(rig.tree.Detached().empty());
}

TEST(Cleanup, HandleBelowADeletedDirectory) {
  VolumeRig rig;
  rig.MakeDirectory(u"\\d");
  rig.MakeFile(u"\\d\\f", Pattern(1, 100));
  SimDriver::Handle f = rig.driver->Open(u"\\d\\f");
  SimDriver::Handle d = rig.driver->Open(u"\\d");
  rig.driver->Close(d, true);
  EXPECT_EQ(rig.Item(u"\\d"), nullptr);
  EXPECT_EQ(rig.ReadAll(f), Pattern(1, 100));
  EXPECT_EQ(rig.driver->Move(f, u"\\g", true), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Refusals in forms only a move at the callback can take (a POSIX mount
// checks these itself first); the behaviour suite has the shared ones.
TEST(Move, RefusalsChangeNothing) {
  const std::u16string longName(256, u'n');
  struct Case {
    std::u16string from, to;
    bool replace;
    NTSTATUS status;
  };
  const Case cases[] = {
      {u"\\", u"\\x", true, STATUS_ACCESS_DENIED},
      {u"\\f", u"\\", false, STATUS_OBJECT_NAME_COLLISION},
      {u"\\f", u"\\", true, STATUS_ACCESS_DENIED},
      {u"\\f", u"\\d", true, STATUS_ACCESS_DENIED},        // a directory in the way
      {u"\\d\\e\\g", u"\\d", true, STATUS_ACCESS_DENIED},  // an ancestor of the source
      {u"\\d\\e\\g", u"\\D\\E", true, STATUS_ACCESS_DENIED},
      {u"\\f", u"\\f\\x", true, STATUS_OBJECT_PATH_NOT_FOUND},  // under a file
      {u"\\d", u"\\f\\x", false, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\f", u"\\d\\", true, STATUS_OBJECT_NAME_INVALID},
      {u"\\f", u"\\" + longName + u"\\x", true, STATUS_OBJECT_NAME_INVALID},
      {u"\\f", u"", true, STATUS_OBJECT_NAME_INVALID},
      // Windows would take it; Linux could not reach it (258 bytes of UTF-8).
      {u"\\f", u"\\" + std::u16string(86, u'\u4e2d'), true, STATUS_OBJECT_NAME_INVALID},
  };
  VolumeRig rig;
  rig.MakeDirectory(u"\\d");
  rig.MakeDirectory(u"\\d\\e");
  rig.MakeFile(u"\\d\\e\\g", Pattern(1, 10));
  rig.MakeFile(u"\\f", Pattern(2, 10));
  const Snapshot before = SnapshotOf(rig);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from.begin(), c.from.end()) + " -> " +
                 std::string(c.to.begin(), c.to.end()));
    SimDriver::Handle h = rig.driver->Open(c.from);
    ASSERT_NE(h, 0);
    EXPECT_EQ(rig.driver->Move(h, c.to, c.replace), c.status);
    rig.driver->Close(h);
    EXPECT_EQ(SnapshotOf(rig), before);
    EXPECT_EQ(CheckTree(rig.tree), "");
  }
  EXPECT_EQ(rig.ReadFileAt(u"\\d\\e\\g"), Pattern(1, 10));
}

}  // namespace
}  // namespace orbelune::test
