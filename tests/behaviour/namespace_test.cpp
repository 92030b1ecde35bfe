// Deleting, renaming and moving: the rules, what open handles keep, and
// refusals that must leave the tree as it was.
#include <functional>
#include <string>
#include <utility>

#include "behaviour/behaviour_fixture.h"

namespace orbelune::behaviour {
namespace {

using Namespace = Behaviour;

TEST_F(Namespace, DeleteRules) {
  ASSERT_EQ(c().MakeDirectory(u"dir"), Outcome::kOk);
  ASSERT_EQ(Put(u"dir/child", {}), Outcome::kOk);
  ASSERT_EQ(c().MakeDirectory(u"empty"), Outcome::kOk);
  ASSERT_EQ(Put(u"file", {}), Outcome::kOk);
  ASSERT_EQ(Put(u"ro", {}), Outcome::kOk);
  ASSERT_EQ(c().SetReadOnly(u"ro", true), Outcome::kOk);
  ASSERT_EQ(c().SetReadOnly(u"empty", true), Outcome::kOk);
  ItemInfo info;
  ASSERT_EQ(c().Stat(u"ro", &info), Outcome::kOk);
  EXPECT_TRUE(info.readOnly);

  struct Case {
    const char* what;
    std::function<Answer()> request;
    Outcome outcome;
  };
  const Case refusals[] = {
      {"a directory with a child", [&] { return c().RemoveDirectory(u"dir"); }, Outcome::kNotEmpty},
      {"a directory as a file", [&] { return c().DeleteFile(u"dir"); }, Outcome::kIsDirectory},
      {"a file as a directory", [&] { return c().RemoveDirectory(u"file"); },
       Outcome::kNotDirectory},
      {"a missing file", [&] { return c().DeleteFile(u"missing"); }, Outcome::kNotFound},
      {"a missing directory", [&] { return c().RemoveDirectory(u"missing"); }, Outcome::kNotFound},
  };
  const std::vector<std::u16string> all = {u"dir", u"empty", u"file", u"ro"};
  for (const Case& k : refusals) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.request(), k.outcome);
    EXPECT_EQ(Names(u""), all);
  }
  EXPECT_EQ(Names(u"dir"), std::vector<std::u16string>{u"child"});

  // A read-only file goes on POSIX; Windows keeps it until it is writable.
  if (!c().DeletesReadOnlyFiles()) {
    EXPECT_EQ(c().DeleteFile(u"RO"), Outcome::kDenied);
    EXPECT_EQ(Names(u""), all);
    ASSERT_EQ(c().SetReadOnly(u"ro", false), Outcome::kOk);
  }
  EXPECT_EQ(c().DeleteFile(u"ro"), Outcome::kOk);
  // A read-only directory goes once empty.
  EXPECT_EQ(c().RemoveDirectory(u"empty"), Outcome::kOk);
  EXPECT_EQ(c().DeleteFile(u"dir/child"), Outcome::kOk);
  EXPECT_EQ(c().RemoveDirectory(u"dir"), Outcome::kOk);
  EXPECT_EQ(c().DeleteFile(u"file"), Outcome::kOk);
  EXPECT_EQ(Names(u""), std::vector<std::u16string>{});
  EXPECT_EQ(c().Stat(u"ro", &info), Outcome::kNotFound);
}

// A deleted or replaced file lives on for the handles open on it, like an
// unlinked POSIX file; its name is free at once.
TEST_F(Namespace, AnOpenHandleOutlivesTheDeletionOfItsFile) {
  if (!c().FreesNamesOfOpenFiles()) GTEST_SKIP() << kKeepsNamesOfOpenFiles;
  const Bytes first = Pattern(3, 20000), tail = Pattern(4, 4), fresh = Pattern(5, 3);
  DriveClient::Handle h = 0;
  ASSERT_EQ(c().Open(u"held", OpenMode::kNew, &h), Outcome::kOk);
  ASSERT_EQ(c().Write(h, 0, first), Outcome::kOk);
  ASSERT_EQ(c().DeleteFile(u"held"), Outcome::kOk);
  ItemInfo info;
  EXPECT_EQ(c().Stat(u"held", &info), Outcome::kNotFound);
  EXPECT_EQ(Names(u""), std::vector<std::u16string>{}) << "no hidden name shows";
  ASSERT_EQ(c().Info(h, &info), Outcome::kOk);
  EXPECT_EQ(info.size, 20000u);

  // A new file of the same name is another file.
  ASSERT_EQ(Put(u"held", fresh), Outcome::kOk);
  ASSERT_EQ(c().Append(h, tail), Outcome::kOk);
  EXPECT_EQ(ReadAll(h), Concat(first, tail));
  ASSERT_EQ(c().Close(h), Outcome::kOk);
  EXPECT_EQ(Get(u"held"), fresh);

  // Replaced by a rename while open: the same.
  ASSERT_EQ(c().Open(u"held", OpenMode::kExisting, &h), Outcome::kOk);
  const Bytes other = Pattern(6, 5);
  ASSERT_EQ(Put(u"other", other), Outcome::kOk);
  ASSERT_EQ(c().Rename(u"other", u"held", true), Outcome::kOk);
  EXPECT_EQ(ReadAll(h), fresh);
  ASSERT_EQ(c().Close(h), Outcome::kOk);
  EXPECT_EQ(Get(u"held"), other);
  EXPECT_EQ(Names(u""), std::vector<std::u16string>{u"held"});
}

TEST_F(Namespace, RenameInPlaceKeepsPositionContentAndTimes) {
  ASSERT_EQ(Put(u"first", {}), Outcome::kOk);
  ASSERT_EQ(Put(u"a.txt", Pattern(1, 100)), Outcome::kOk);
  ASSERT_EQ(Put(u"last", {}), Outcome::kOk);
  ItemInfo before, after;
  ASSERT_EQ(c().Stat(u"a.txt", &before), Outcome::kOk);
  ASSERT_EQ(c().Rename(u"a.txt", u"b.txt", false), Outcome::kOk);
  EXPECT_EQ(Names(u""), (std::vector<std::u16string>{u"first", u"b.txt", u"last"}));
  EXPECT_EQ(c().Stat(u"a.txt", &after), Outcome::kNotFound);
  ASSERT_EQ(c().Stat(u"b.txt", &after), Outcome::kOk);
  EXPECT_EQ(after.writeTime, before.writeTime);
  EXPECT_EQ(after.creationTime, before.creationTime);
  EXPECT_EQ(Get(u"b.txt"), Pattern(1, 100));
}

// A rename onto the item's own name, in its spelling or another letter
// case, needs no leave to replace (`ren abc.txt ABC.txt` asks for none) and
// gives the item the new spelling; onto another item's name it does.
TEST_F(Namespace, RenameOntoItsOwnNameOrAnother) {
  const Bytes abc = Pattern(1, 5), other = Pattern(2, 7);
  struct Case {
    const char* what;
    std::u16string from, to;
    bool replace;
    Outcome outcome;
    std::vector<std::u16string> names;  // afterwards, in listing order
  };
  const Case cases[] = {
      {"same name", u"abc", u"abc", false, Outcome::kOk, {u"abc", u"dir", u"other"}},
      {"same name, replacing", u"abc", u"abc", true, Outcome::kOk, {u"abc", u"dir", u"other"}},
      {"case only", u"abc", u"ABC", false, Outcome::kOk, {u"ABC", u"dir", u"other"}},
      {"case only, replacing", u"abc", u"Abc", true, Outcome::kOk, {u"Abc", u"dir", u"other"}},
      {"other file", u"abc", u"OTHER", false, Outcome::kExists, {u"abc", u"dir", u"other"}},
      {"other file, replacing", u"abc", u"other", true, Outcome::kOk, {u"other", u"dir"}},
      {"directory, case only", u"dir", u"DIR", false, Outcome::kOk, {u"abc", u"DIR", u"other"}},
      {"directory, case only, replacing",
       u"dir",
       u"Dir",
       true,
       Outcome::kOk,
       {u"abc", u"Dir", u"other"}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::u16string at = Ascii("case" + std::to_string(n++)) + u"/";
    ASSERT_EQ(c().MakeDirectory(at.substr(0, at.size() - 1)), Outcome::kOk);
    ASSERT_EQ(Put(at + u"abc", abc), Outcome::kOk);
    ASSERT_EQ(c().MakeDirectory(at + u"dir"), Outcome::kOk);
    ASSERT_EQ(Put(at + u"dir/child", {}), Outcome::kOk);
    ASSERT_EQ(Put(at + u"other", other), Outcome::kOk);
    Outcome expected = k.outcome;
    std::vector<std::u16string> names = k.names;
    if (!k.replace && c().RefusesItsOwnNameWithoutReplace()) {
      expected = Outcome::kExists;
      names = {u"abc", u"dir", u"other"};
    }
    EXPECT_EQ(c().Rename(at + k.from, at + k.to, k.replace), expected);
    EXPECT_EQ(Names(at.substr(0, at.size() - 1)), names);
    // Whatever the answer, no content is lost or mixed up.
    const bool moved = expected == Outcome::kOk;
    EXPECT_EQ(Get(at + (k.from == u"abc" && moved ? k.to : u"abc")), abc);
    if (!(moved && k.to == u"other")) {
      EXPECT_EQ(Get(at + u"other"), other);
    }
    EXPECT_EQ(Names(at + u"dir"), std::vector<std::u16string>{u"child"});
  }
}

TEST_F(Namespace, AMoveIntoAnotherDirectoryKeepsTheOldCase) {
  ASSERT_EQ(c().MakeDirectory(u"d1"), Outcome::kOk);
  ASSERT_EQ(c().MakeDirectory(u"d2"), Outcome::kOk);
  ASSERT_EQ(Put(u"d2/y", {}), Outcome::kOk);
  ASSERT_EQ(Put(u"d1/x.txt", Pattern(1, 10)), Outcome::kOk);
  ASSERT_EQ(c().Rename(u"d1/x.txt", u"d2/X.TXT", false), Outcome::kOk);
  EXPECT_EQ(Names(u"d2"), (std::vector<std::u16string>{u"y", u"x.txt"}));
  EXPECT_EQ(Names(u"d1"), std::vector<std::u16string>{});
  // A directory moves with everything below it.
  ASSERT_EQ(c().Rename(u"d2", u"d1/inner", false), Outcome::kOk);
  EXPECT_EQ(Get(u"d1/inner/x.txt"), Pattern(1, 10));
  EXPECT_EQ(Names(u""), std::vector<std::u16string>{u"d1"});
}

TEST_F(Namespace, ReplacingAFileKeepsTheOldOneForItsHandle) {
  if (!c().FreesNamesOfOpenFiles()) GTEST_SKIP() << kKeepsNamesOfOpenFiles;
  const uint64_t base = FreeBytes();
  ASSERT_EQ(Put(u"src", Pattern(1, 10)), Outcome::kOk);
  ASSERT_EQ(Put(u"dst", Pattern(2, 20000)), Outcome::kOk);
  ExpectFreeBytes(base - 4096 - 20480);  // a block each: src in host memory, dst in the store
  DriveClient::Handle old = 0;
  ASSERT_EQ(c().Open(u"dst", OpenMode::kExisting, &old), Outcome::kOk);
  EXPECT_EQ(c().Rename(u"src", u"dst", false), Outcome::kExists);
  ASSERT_EQ(c().Rename(u"src", u"dst", true), Outcome::kOk);
  EXPECT_EQ(Names(u""), std::vector<std::u16string>{u"dst"});
  EXPECT_EQ(Get(u"dst"), Pattern(1, 10));
  ItemInfo info;
  ASSERT_EQ(c().Info(old, &info), Outcome::kOk);
  EXPECT_EQ(info.size, 20000u);
  EXPECT_EQ(ReadAll(old), Pattern(2, 20000));
  ASSERT_EQ(c().Close(old), Outcome::kOk);
  ExpectFreeBytes(base - 4096);  // the old dst freed with its last handle
}

// The same through another spelling of the name.
TEST_F(Namespace, AFileReplacedThroughAnotherSpellingKeepsItsOwnSize) {
  if (!c().FreesNamesOfOpenFiles()) GTEST_SKIP() << kKeepsNamesOfOpenFiles;
  ASSERT_EQ(Put(u"dst", Pattern(2, 20000)), Outcome::kOk);
  DriveClient::Handle old = 0;
  ASSERT_EQ(c().Open(u"dst", OpenMode::kExisting, &old), Outcome::kOk);
  ASSERT_EQ(Put(u"src", Pattern(1, 10)), Outcome::kOk);
  ASSERT_EQ(c().Rename(u"src", u"DST", true), Outcome::kOk);
  EXPECT_EQ(Names(u""), std::vector<std::u16string>{u"DST"});
  ItemInfo info;
  ASSERT_EQ(c().Info(old, &info), Outcome::kOk);
  EXPECT_EQ(info.size, 20000u);
  EXPECT_EQ(ReadAll(old), Pattern(2, 20000));
  ASSERT_EQ(c().Close(old), Outcome::kOk);
}

// Every path below the case's directory with its size, in listing order.
using Snapshot = std::vector<std::pair<std::u16string, uint64_t>>;

TEST_F(Namespace, RenameRefusalsChangeNothing) {
  ASSERT_EQ(c().MakeDirectory(u"d"), Outcome::kOk);
  ASSERT_EQ(c().MakeDirectory(u"d/e"), Outcome::kOk);
  ASSERT_EQ(Put(u"d/e/g", Pattern(1, 10)), Outcome::kOk);
  ASSERT_EQ(Put(u"f", Pattern(2, 10)), Outcome::kOk);
  std::function<void(const std::u16string&, Snapshot*)> walk = [&](const std::u16string& dir,
                                                                   Snapshot* out) {
    std::vector<Entry> entries;
    EXPECT_EQ(c().List(dir, &entries), Outcome::kOk);
    for (const Entry& e : entries) {
      std::u16string path = dir.empty() ? e.name : dir + u"/" + e.name;
      out->emplace_back(path, e.size);
      if (e.directory) walk(path, out);
    }
  };
  Snapshot before;
  walk(u"", &before);

  const std::u16string tooLong(256, u'n');
  struct Case {
    std::u16string from, to;
    bool replace;
    Outcome outcome;
  };
  const Case cases[] = {
      {u"d", u"d/x", false, Outcome::kInvalid},  // into itself
      {u"d", u"d/e/x", true, Outcome::kInvalid},
      {u"d", u"d/e/g", true, Outcome::kInvalid},  // would replace inside itself
      {u"f", u"missing/x", false, Outcome::kNotFound},
      {u"f", u"missing/x", true, Outcome::kNotFound},
      {u"f", tooLong, true, Outcome::kInvalid},
      {u"f", u"d/e/g", false, Outcome::kExists},
      {u"nothing", u"x", true, Outcome::kNotFound},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.from) + " -> " + ::testing::PrintToString(k.to));
    EXPECT_EQ(c().Rename(k.from, k.to, k.replace), k.outcome);
    Snapshot now;
    walk(u"", &now);
    EXPECT_EQ(now, before);
  }
  EXPECT_EQ(Get(u"d/e/g"), Pattern(1, 10));
}

// After each move the old path names nothing (or, for a change of case only,
// the same item) and can be taken by a new file; the new path names the item.
TEST_F(Namespace, TheOldNameIsFreedAndTheNewOneFound) {
  ASSERT_EQ(c().MakeDirectory(u"d1"), Outcome::kOk);
  ASSERT_EQ(c().MakeDirectory(u"d2"), Outcome::kOk);
  const Bytes moved = Pattern(1, 10);
  ASSERT_EQ(Put(u"d1/a", moved), Outcome::kOk);
  ASSERT_EQ(Put(u"d2/x", {}), Outcome::kOk);
  struct Step {
    std::u16string from, to;
    bool replace;
    bool freesFrom;
  };
  const Step steps[] = {
      {u"d1/a", u"d1/b", false, true},  // rename
      {u"d1/b", u"d1/B", true, false},  // case only
      {u"d1/B", u"d2/b", false, true},  // move
      {u"d2/b", u"d2/X", true, true},   // replace
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.to));
    ASSERT_EQ(c().Rename(step.from, step.to, step.replace), Outcome::kOk);
    EXPECT_EQ(Get(step.to), moved);
    if (!step.freesFrom) continue;
    ItemInfo info;
    EXPECT_EQ(c().Stat(step.from, &info), Outcome::kNotFound);
    ASSERT_EQ(Put(step.from, {}), Outcome::kOk);
    EXPECT_EQ(Get(step.to), moved) << "the new file is another one";
  }
  EXPECT_EQ(Names(u"d2"), (std::vector<std::u16string>{u"X", u"b"}));
  EXPECT_EQ(Names(u"d1"), (std::vector<std::u16string>{u"a", u"B"}));
}

// A handle open below a directory that is renamed keeps working, and the
// item is found under the new path.
TEST_F(Namespace, AnOpenHandleFollowsItsDirectoryRename) {
  ASSERT_EQ(c().MakeDirectory(u"from"), Outcome::kOk);
  const Bytes data = Pattern(4, 20000);
  DriveClient::Handle h = 0;
  ASSERT_EQ(c().Open(u"from/busy", OpenMode::kNew, &h), Outcome::kOk);
  ASSERT_EQ(c().Write(h, 0, data), Outcome::kOk);
  ASSERT_EQ(c().Rename(u"from", u"To", false), Outcome::kOk);
  EXPECT_EQ(SizeOf(u"to/BUSY"), 20000u);
  ASSERT_EQ(c().Append(h, Bytes{'!'}), Outcome::kOk);
  ASSERT_EQ(c().Close(h), Outcome::kOk);
  Bytes expect = data;
  expect.push_back('!');
  EXPECT_EQ(Get(u"To/busy"), expect);
}

}  // namespace
}  // namespace orbelune::behaviour
