// Opening and creating: every open mode against an existing file, an existing
// directory and a missing name; refusals that must leave the drive as it was;
// how names keep and compare their letter case; the times of a new item.
#include <functional>
#include <string>

#include "behaviour/behaviour_fixture.h"

namespace orbelune::behaviour {
namespace {

using Create = Behaviour;

enum class Target { kFile, kDirectory, kMissing };

TEST_F(Create, EveryOpenModeOnAFileADirectoryAndAMissingName) {
  struct Case {
    OpenMode mode;
    Target target;
    Outcome outcome;
    int64_t sizeAfter;  // of the file at the name afterwards; -1: none there
  };
  using enum OpenMode;
  using enum Target;
  constexpr Outcome kOk = Outcome::kOk;
  const Case cases[] = {
      {kExisting, kFile, kOk, 100},
      {kNew, kFile, Outcome::kExists, 100},
      {kAlways, kFile, kOk, 100},
      {kTruncateExisting, kFile, kOk, 0},
      {kReplace, kFile, kOk, 0},
      // A directory never opens as a file. (A new file over it is left out:
      // a POSIX kernel answers that itself, before the drive is asked.)
      {kExisting, kDirectory, Outcome::kIsDirectory, -1},
      {kAlways, kDirectory, Outcome::kIsDirectory, -1},
      {kTruncateExisting, kDirectory, Outcome::kIsDirectory, -1},
      {kReplace, kDirectory, Outcome::kIsDirectory, -1},
      {kExisting, kMissing, Outcome::kNotFound, -1},
      {kNew, kMissing, kOk, 0},
      {kAlways, kMissing, kOk, 0},
      {kTruncateExisting, kMissing, Outcome::kNotFound, -1},
      {kReplace, kMissing, kOk, 0},
  };
  uint64_t row = 0;
  for (const Case& k : cases) {
    ++row;
    const std::u16string name = Ascii("row" + std::to_string(row));
    SCOPED_TRACE("row " + std::to_string(row));
    const Bytes content = Pattern(row, 100);
    if (k.target == kFile) {
      ASSERT_EQ(Put(name, content), Outcome::kOk);
    }
    if (k.target == kDirectory) {
      ASSERT_EQ(c().MakeDirectory(name), Outcome::kOk);
    }

    DriveClient::Handle h = 0;
    EXPECT_EQ(c().Open(name, k.mode, &h), k.outcome);
    EXPECT_EQ(h != 0, k.outcome == kOk) << "a handle exactly when the open succeeded";
    if (h != 0) {
      EXPECT_EQ(c().Close(h), kOk);
    }

    ItemInfo after;
    Answer stat = c().Stat(name, &after);
    if (k.target == kDirectory) {
      EXPECT_EQ(stat, kOk);
      EXPECT_TRUE(after.directory);
    } else if (k.sizeAfter < 0) {
      EXPECT_EQ(stat, Outcome::kNotFound) << "a refused open created nothing";
    } else {
      EXPECT_EQ(stat, kOk);
      EXPECT_FALSE(after.directory);
      EXPECT_EQ(Get(name), k.sizeAfter == 0 ? Bytes{} : content);
    }
  }
}

// \dir, \dir\f and \file exist; each refusal leaves exactly that. (A new
// item over one of the other kind is left out: a POSIX kernel refuses it as
// existing before the drive is asked, and the drive answers by the kind.)
TEST_F(Create, RefusalsChangeNothing) {
  ASSERT_EQ(c().MakeDirectory(u"dir"), Outcome::kOk);
  ASSERT_EQ(Put(u"dir/f", {}), Outcome::kOk);
  const Bytes content = Pattern(2, 100);
  ASSERT_EQ(Put(u"file", content), Outcome::kOk);

  const std::u16string tooLong(256, u'n');
  auto open = [&](const std::u16string& path, OpenMode mode) {
    DriveClient::Handle h = 0;
    Answer a = c().Open(path, mode, &h);
    if (h != 0) c().Close(h);
    return a;
  };
  auto list = [&](const std::u16string& path) {
    std::vector<Entry> entries;
    return c().List(path, &entries);
  };
  struct Case {
    const char* what;
    std::function<Answer()> request;
    Outcome outcome;
  };
  const Case cases[] = {
      {"open in a missing directory", [&] { return open(u"missing/x", OpenMode::kExisting); },
       Outcome::kNotFound},
      {"create in a missing directory", [&] { return open(u"missing/x", OpenMode::kNew); },
       Outcome::kNotFound},
      {"directory in a missing one", [&] { return c().MakeDirectory(u"missing/x"); },
       Outcome::kNotFound},
      {"open a missing file", [&] { return open(u"gone", OpenMode::kExisting); },
       Outcome::kNotFound},
      {"truncate a missing file", [&] { return open(u"gone", OpenMode::kTruncateExisting); },
       Outcome::kNotFound},
      {"a name of 256 units", [&] { return open(tooLong, OpenMode::kNew); }, Outcome::kInvalid},
      {"a directory of 256 units", [&] { return c().MakeDirectory(u"dir/" + tooLong); },
       Outcome::kInvalid},
      // 255 units, but 765 bytes of UTF-8: more than Linux takes.
      {"a name of 255 three-byte characters",
       [&] { return open(std::u16string(255, u'\u4e2d'), OpenMode::kNew); }, Outcome::kInvalid},
      // Names the shell keeps for its own bookkeeping, in any ASCII case.
      {"reserved file", [&] { return open(u"$Recycle.Bin", OpenMode::kNew); }, Outcome::kNotFound},
      {"reserved directory", [&] { return c().MakeDirectory(u"$RECYCLE.BIN"); },
       Outcome::kNotFound},
      {"reserved in a directory",
       [&] { return open(u"dir/System Volume Information", OpenMode::kAlways); },
       Outcome::kNotFound},
      {"reserved directory in a directory",
       [&] { return c().MakeDirectory(u"dir/system volume information"); }, Outcome::kNotFound},
      {"directory over a directory", [&] { return c().MakeDirectory(u"DIR"); }, Outcome::kExists},
      {"list a file", [&] { return list(u"file"); }, Outcome::kNotDirectory},
      {"list a missing directory", [&] { return list(u"gone"); }, Outcome::kNotFound},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.request(), k.outcome);
    EXPECT_EQ(Names(u""), (std::vector<std::u16string>{u"dir", u"file"}));
    EXPECT_EQ(Names(u"dir"), (std::vector<std::u16string>{u"f"}));
    EXPECT_EQ(Get(u"file"), content);
  }
  // The longest name that fits is taken, and listed whole.
  const std::u16string longest(255, u'n');
  ASSERT_EQ(Put(u"dir/" + longest, {}), Outcome::kOk);
  EXPECT_EQ(Names(u"dir"), (std::vector<std::u16string>{u"f", longest}));
}

TEST_F(Create, NamesKeepTheirCaseAndMatchInAnyAsciiCase) {
  ASSERT_EQ(Put(u"Read Me.TXT", Pattern(3, 10)), Outcome::kOk);
  EXPECT_EQ(Get(u"READ ME.txt"), Pattern(3, 10));
  DriveClient::Handle h = 0;
  EXPECT_EQ(c().Open(u"read me.txt", OpenMode::kNew, &h), Outcome::kExists);
  // Only ASCII letters fold: a-umlaut and A-umlaut are two names.
  ASSERT_EQ(Put(u"\u00e4", {}), Outcome::kOk);
  ItemInfo info;
  EXPECT_EQ(c().Stat(u"\u00c4", &info), Outcome::kNotFound);
  ASSERT_EQ(Put(u"\u00c4", {}), Outcome::kOk);
  EXPECT_EQ(Names(u""), (std::vector<std::u16string>{u"Read Me.TXT", u"\u00e4", u"\u00c4"}));
}

// A new item's times are all its moment of creation, and its directory's
// write time follows (and its access time, where writes move it); the
// directory's creation time stays.
TEST_F(Create, ANewItemStampsItselfAndItsDirectory) {
  ASSERT_EQ(c().MakeDirectory(u"d"), Outcome::kOk);
  ItemInfo dirBefore;
  ASSERT_EQ(c().Stat(u"d", &dirBefore), Outcome::kOk);
  ASSERT_EQ(Put(u"d/f", {}), Outcome::kOk);
  ItemInfo file, dir;
  ASSERT_EQ(c().Stat(u"d/f", &file), Outcome::kOk);
  ASSERT_EQ(c().Stat(u"d", &dir), Outcome::kOk);
  EXPECT_EQ(file.accessTime, file.writeTime);
  if (file.creationTime) {
    EXPECT_EQ(*file.creationTime, file.writeTime);
  }
  EXPECT_EQ(dir.accessTime, c().WritesMoveAccessTimes() ? file.writeTime : dirBefore.accessTime);
  EXPECT_EQ(dir.writeTime, file.writeTime);
  EXPECT_GE(dir.writeTime, dirBefore.writeTime);
  if (dir.creationTime) {
    EXPECT_EQ(*dir.creationTime, *dirBefore.creationTime);
  }
}

}  // namespace
}  // namespace orbelune::behaviour
