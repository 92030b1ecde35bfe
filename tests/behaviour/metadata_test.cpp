// Times and the read-only attribute.
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "behaviour/behaviour_fixture.h"

namespace orbelune::behaviour {
namespace {

using Metadata = Behaviour;

// Ticks are 100 ns steps, so ten million make a second.
constexpr Ticks kSecond = 10000000;

TEST_F(Metadata, TimesRoundTripInHundredNanosecondSteps) {
  ASSERT_EQ(Put(u"t", Pattern(1, 1)), Outcome::kOk);
  ASSERT_EQ(c().MakeDirectory(u"d"), Outcome::kOk);
  // The fractions use all seven digits, so rounding to microseconds or coarser would show. The two
  // times differ so that swapped fields would show too.
  const Ticks access = 1000000000 * kSecond + 1234567, write = 1200000000 * kSecond + 9876543;
  for (const char16_t* path : {u"t", u"d"}) {
    SCOPED_TRACE(::testing::PrintToString(std::u16string(path)));
    ASSERT_EQ(c().SetTimes(path, access, write), Outcome::kOk);
    ItemInfo info;
    ASSERT_EQ(c().Stat(path, &info), Outcome::kOk);
    EXPECT_EQ(info.accessTime, access);
    EXPECT_EQ(info.writeTime, write);
  }
  // Before 1970; and a time left out keeps its value.
  const Ticks early = -2 * kSecond + kSecond / 2;
  // The value is -15000000, 1.5 seconds before 1970. It is negative and not a whole second, which
  // catches unsigned handling and rounding the wrong way. The access time must still be the one
  // set in the loop above.
  ASSERT_EQ(c().SetTimes(u"t", std::nullopt, early), Outcome::kOk);
  ItemInfo info;
  ASSERT_EQ(c().Stat(u"t", &info), Outcome::kOk);
  EXPECT_EQ(info.accessTime, access);
  EXPECT_EQ(info.writeTime, early);
  EXPECT_EQ(c().SetTimes(u"gone", access, write), Outcome::kNotFound);
}

// Build tools and backups compare modification times: changes a few
// milliseconds apart must each get a later time, and a file is never
// written before it was created.
TEST_F(Metadata, ChangesMillisecondsApartGetLaterTimes) {
  // This handle stays open through all the changes, so each time is read through it, even when the
  // change is made through another handle.
  DriveClient::Handle h = 0;
  ASSERT_EQ(c().Open(u"f", OpenMode::kNew, &h), Outcome::kOk);
  ItemInfo created;
  ASSERT_EQ(c().Info(h, &created), Outcome::kOk);
  struct Change {
    const char* what;
    std::function<Answer()> request;
  };
  const Change changes[] = {
      {"first write", [&] { return c().Write(h, 0, Bytes{'a'}); }},
      {"overwrite", [&] { return c().Write(h, 0, Bytes{'b'}); }},
      {"append", [&] { return c().Append(h, Bytes{'c'}); }},
      {"open emptied",
       [&] {
         // The file is emptied through a second handle while the first is still open, and the
         // second is closed again so that only the first remains.
         DriveClient::Handle other = 0;
         Answer a = c().Open(u"f", OpenMode::kTruncateExisting, &other);
         if (a.ok()) a = c().Close(other);
         return a;
       }},
  };
  // The bar rises with each change: a time must be later than the one before it, not just later
  // than the creation.
  Ticks last = created.writeTime;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // The pause matters to a client whose times come from a real clock; EmbeddedClient moves its
    // own clock on each request.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(change.request(), Outcome::kOk);
    ItemInfo info;
    ASSERT_EQ(c().Info(h, &info), Outcome::kOk);
    EXPECT_GT(info.writeTime, last);
    // The creation time is optional, so the order is checked only where one is reported.
    if (info.creationTime) {
      EXPECT_LE(*info.creationTime, info.writeTime);
    }
    last = info.writeTime;
  }
  ASSERT_EQ(c().Close(h), Outcome::kOk);
  ItemInfo closed;
  ASSERT_EQ(c().Stat(u"f", &closed), Outcome::kOk);
  EXPECT_EQ(closed.writeTime, last) << "closing changes no time";
}

TEST_F(Metadata, ReadOnlyIsShownAndCleared) {
  ASSERT_EQ(Put(u"f", Pattern(1, 10)), Outcome::kOk);
  ASSERT_EQ(c().MakeDirectory(u"d"), Outcome::kOk);
  for (const char16_t* path : {u"f", u"d"}) {
    SCOPED_TRACE(::testing::PrintToString(std::u16string(path)));
    // The times in before are taken ahead of both attribute changes and serve as the reference for
    // what must not move.
    ItemInfo before, info;
    ASSERT_EQ(c().Stat(path, &before), Outcome::kOk);
    EXPECT_FALSE(before.readOnly);
    ASSERT_EQ(c().SetReadOnly(path, true), Outcome::kOk);
    ASSERT_EQ(c().Stat(path, &info), Outcome::kOk);
    EXPECT_TRUE(info.readOnly);
    // The attribute alone changes: no time is reset.
    EXPECT_EQ(info.writeTime, before.writeTime);
    EXPECT_EQ(info.creationTime, before.creationTime);
    // If read-only was the only attribute, this asks for an empty set, which EmbeddedClient has to
    // send as "normal" for the clearing to take effect.
    ASSERT_EQ(c().SetReadOnly(path, false), Outcome::kOk);
    ASSERT_EQ(c().Stat(path, &info), Outcome::kOk);
    EXPECT_FALSE(info.readOnly);
  }
  // A read-only file still opens for writing: the drive checks no access.
  ASSERT_EQ(c().SetReadOnly(u"f", true), Outcome::kOk);
  DriveClient::Handle h = 0;
  ASSERT_EQ(c().Open(u"f", OpenMode::kExisting, &h), Outcome::kOk);
  EXPECT_EQ(c().Write(h, 0, Bytes{'x'}), Outcome::kOk);
  EXPECT_EQ(c().Close(h), Outcome::kOk);
  // A missing path must be reported as such, not created or ignored.
  EXPECT_EQ(c().SetReadOnly(u"gone", true), Outcome::kNotFound);
}

// A change to a directory's entries moves the directory's write time, and a
// change of a file's length moves the file's.
TEST_F(Metadata, ChangesMoveTheWriteTimeOfWhatTheyChange) {
  ASSERT_EQ(c().MakeDirectory(u"d"), Outcome::kOk);
  ASSERT_EQ(c().MakeDirectory(u"e"), Outcome::kOk);
  ASSERT_EQ(Put(u"d/f", Pattern(1, 10)), Outcome::kOk);
  struct Case {
    const char* what;
    std::vector<std::u16string> changed;
    std::function<Answer()> change;
  };
  // The cases share one tree and depend on their order: d/g is added and then deleted, and d/f
  // becomes d/f2, then e/f, then d/f again before it is resized to 100, 5 and 7 bytes. A new case
  // must leave the names the later ones use.
  const Case cases[] = {
      {"a file added", {u"d"}, [&] { return Put(u"d/g", {}); }},
      {"a file deleted", {u"d"}, [&] { return c().DeleteFile(u"d/g"); }},
      {"a directory added", {u"d"}, [&] { return c().MakeDirectory(u"d/sub"); }},
      {"a directory removed", {u"d"}, [&] { return c().RemoveDirectory(u"d/sub"); }},
      {"an entry renamed", {u"d"}, [&] { return c().Rename(u"d/f", u"d/f2", false); }},
      {"an entry moved out", {u"d", u"e"}, [&] { return c().Rename(u"d/f2", u"e/f", false); }},
      {"an entry moved back", {u"d", u"e"}, [&] { return c().Rename(u"e/f", u"d/f", false); }},
      {"a file lengthened", {u"d/f"}, [&] { return c().Truncate(u"d/f", 100); }},
      {"a file cut", {u"d/f"}, [&] { return c().Truncate(u"d/f", 5); }},
      {"a file resized through a handle",
       {u"d/f"},
       [&] {
         DriveClient::Handle h = 0;
         Answer a = c().Open(u"d/f", OpenMode::kExisting, &h);
         if (!a.ok()) return a;
         a = c().Resize(h, 7);
         // The handle is closed whether or not the resize worked, and the answer returned is the
         // resize's own.
         c().Close(h);
         return a;
       }},
  };
  // With the times set far back just before each change, a fresh stamp is later by a wide margin
  // and no pause is needed.
  const Ticks old = 1000000000 * kSecond;  // 2001
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Every path listed is set back before the change runs. A move lists both directories, so a
    // stamp on only one of them fails the case.
    for (const std::u16string& path : k.changed) {
      ASSERT_EQ(c().SetTimes(path, old, old), Outcome::kOk);
    }
    ASSERT_EQ(k.change(), Outcome::kOk);
    for (const std::u16string& path : k.changed) {
      ItemInfo info;
      ASSERT_EQ(c().Stat(path, &info), Outcome::kOk);
      EXPECT_GT(info.writeTime, old) << ::testing::PrintToString(path);
    }
  }
}

}  // namespace
}  // namespace orbelune::behaviour
