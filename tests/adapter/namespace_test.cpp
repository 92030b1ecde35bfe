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
  rig.MakeDirectory(u"\\dir");
  rig.MakeFile(u"\\dir\\child");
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
  const Case cases[] = {
      {u"\\empty", false, STATUS_ACCESS_DENIED},  // even read-only, a directory first
      {u"\\ro", false, STATUS_CANNOT_DELETE},    {u"\\file", false, STATUS_SUCCESS},
      {u"\\file", true, STATUS_NOT_A_DIRECTORY}, {u"\\dir", true, STATUS_DIRECTORY_NOT_EMPTY},
      {u"\\empty", true, STATUS_SUCCESS},  // read-only is not checked for directories
      {u"\\", true, STATUS_ACCESS_DENIED},       {u"\\", false, STATUS_ACCESS_DENIED},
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

TEST(Move, RenameKeepsPlaceAndContent) {
  VolumeRig rig;
  rig.MakeFile(u"\\first");
  rig.MakeFile(u"\\a.txt", Pattern(1, 100));
  rig.MakeFile(u"\\last");
  SimDriver::Handle h = rig.driver->Open(u"\\a.txt");
  tfileitem* item = rig.ItemOf(h);
  const uint64_t created = item->CreationTime;
  EXPECT_EQ(rig.driver->Move(h, u"\\b.txt", false), STATUS_SUCCESS);
  EXPECT_EQ(item->Name, u"b.txt");
  EXPECT_EQ(item->UpperName, u"B.TXT");
  EXPECT_EQ(item->CreationTime, created);
  EXPECT_EQ(rig.List(u"\\"), (std::vector<std::u16string>{u"first", u"b.txt", u"last"}));
  EXPECT_EQ(rig.ReadAll(h), Pattern(1, 100));
}

TEST(Move, OntoItself) {
  VolumeRig rig;
  rig.MakeFile(u"\\abc");
  SimDriver::Handle h = rig.driver->Open(u"\\abc");
  EXPECT_EQ(rig.driver->Move(h, u"\\ABC", false), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(rig.ItemOf(h)->Name, u"abc");
  // With ReplaceIfExisting a case-only rename takes the new spelling, and a
  // rename onto the same name is a quiet success; the item is never lost.
  EXPECT_EQ(rig.driver->Move(h, u"\\ABC", true), STATUS_SUCCESS);
  EXPECT_EQ(rig.List(u"\\"), (std::vector<std::u16string>{u"ABC"}));
  EXPECT_EQ(rig.driver->Move(h, u"\\ABC", true), STATUS_SUCCESS);
  EXPECT_EQ(rig.List(u"\\"), (std::vector<std::u16string>{u"ABC"}));
  rig.MakeDirectory(u"\\dir");
  SimDriver::Handle d = rig.driver->Open(u"\\dir");
  EXPECT_EQ(rig.driver->Move(d, u"\\Dir", true), STATUS_SUCCESS);
  EXPECT_EQ(rig.List(u"\\"), (std::vector<std::u16string>{u"ABC", u"Dir"}));
}

TEST(Move, IntoAnotherDirectoryKeepsTheOldCase) {
  VolumeRig rig;
  rig.MakeDirectory(u"\\d1");
  rig.MakeDirectory(u"\\d2");
  rig.MakeFile(u"\\d2\\y");
  rig.MakeFile(u"\\d1\\x.txt", Pattern(1, 10));
  SimDriver::Handle h = rig.driver->Open(u"\\d1\\x.txt");
  EXPECT_EQ(rig.driver->Move(h, u"\\d2\\X.TXT", false), STATUS_SUCCESS);
  EXPECT_EQ(rig.List(u"\\d2"), (std::vector<std::u16string>{u"y", u"x.txt"}));
  EXPECT_TRUE(rig.List(u"\\d1").empty());
  EXPECT_EQ(rig.ItemOf(h)->Parent, rig.Item(u"\\d2"));
  // A directory moves with its subtree.
  SimDriver::Handle d = rig.driver->Open(u"\\d2");
  EXPECT_EQ(rig.driver->Move(d, u"\\d1\\inner", false), STATUS_SUCCESS);
  EXPECT_EQ(rig.ReadFileAt(u"\\d1\\inner\\x.txt"), Pattern(1, 10));
}

TEST(Move, ReplacingAFile) {
  VolumeRig rig;
  rig.MakeFile(u"\\src", Pattern(1, 10));
  rig.MakeFile(u"\\dst", Pattern(2, 20000));
  SimDriver::Handle old = rig.driver->Open(u"\\dst");
  SimDriver::Handle h = rig.driver->Open(u"\\src");
  EXPECT_EQ(rig.driver->Move(h, u"\\DST", false), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(rig.driver->Move(h, u"\\DST", true), STATUS_SUCCESS);
  EXPECT_EQ(rig.List(u"\\"), (std::vector<std::u16string>{u"DST"}));
  EXPECT_EQ(rig.ReadFileAt(u"\\dst"), Pattern(1, 10));
  // The replaced file lives on for its open handle.
  EXPECT_EQ(rig.ReadAll(old), Pattern(2, 20000));
  const uint64_t freeBefore = rig.store.FreeBytes();
  rig.driver->Close(old);
  EXPECT_EQ(rig.store.FreeBytes(), freeBefore + 20480) << "freed with its last handle";
}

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
      {u"\\d", u"\\d\\x", false, STATUS_INVALID_PARAMETER},  // into itself
      {u"\\d", u"\\d\\e\\x", true, STATUS_INVALID_PARAMETER},
      {u"\\d", u"\\d\\e\\g", true, STATUS_INVALID_PARAMETER},   // would replace inside itself
      {u"\\f", u"\\f\\x", true, STATUS_OBJECT_PATH_NOT_FOUND},  // under a file
      {u"\\d", u"\\f\\x", false, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\f", u"\\missing\\x", false, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\f", u"\\missing\\x", true, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\f", u"\\d\\", true, STATUS_OBJECT_NAME_INVALID},
      {u"\\f", u"\\" + longName, true, STATUS_OBJECT_NAME_INVALID},
      {u"\\f", u"\\" + longName + u"\\x", true, STATUS_OBJECT_NAME_INVALID},
      {u"\\f", u"", true, STATUS_OBJECT_NAME_INVALID},
      {u"\\f", u"\\d\\e\\g", false, STATUS_OBJECT_NAME_COLLISION},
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

// After each move the old path names nothing (or, for a change of case
// only, the same item) and the new one names the item; a freed name can be
// created again.
TEST(Move, OldNameFreedNewNameFound) {
  VolumeRig rig;
  rig.MakeDirectory(u"\\d1");
  rig.MakeDirectory(u"\\d2");
  rig.MakeFile(u"\\d1\\a", Pattern(1, 10));
  rig.MakeFile(u"\\d2\\x");
  SimDriver::Handle h = rig.driver->Open(u"\\d1\\a");
  tfileitem* item = rig.ItemOf(h);
  struct Step {
    std::u16string to;
    bool replace;
    std::u16string from;  // the path it had
  };
  const Step steps[] = {
      {u"\\d1\\b", false, u"\\d1\\a"},  // rename
      {u"\\d1\\B", true, u""},          // case only
      {u"\\d2\\b", false, u"\\d1\\b"},  // move
      {u"\\d2\\X", true, u"\\d2\\b"},   // replace
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.to.begin(), step.to.end()));
    ASSERT_EQ(rig.driver->Move(h, step.to, step.replace), STATUS_SUCCESS);
    EXPECT_EQ(rig.Item(step.to), item);
    if (step.from.empty()) continue;
    EXPECT_EQ(rig.Item(step.from), nullptr);
    rig.MakeFile(step.from);
    EXPECT_NE(rig.Item(step.from), item);
  }
  EXPECT_EQ(rig.List(u"\\d2"), (std::vector<std::u16string>{u"X", u"b"}));
  EXPECT_EQ(rig.ReadFileAt(u"\\d2\\x"), Pattern(1, 10));
}

}  // namespace
}  // namespace orbelune::test
