// Listing a directory: what each entry shows, and in which order.
#include "behaviour/behaviour_fixture.h"

namespace orbelune::behaviour {
namespace {

using Listing = Behaviour;

TEST_F(Listing, EntriesInCreationOrderWithAMovedInItemLast) {
  ASSERT_EQ(c().MakeDirectory(u"d"), Outcome::kOk);
  ASSERT_EQ(Put(u"d/b", Pattern(1, 70000)), Outcome::kOk);
  ASSERT_EQ(c().MakeDirectory(u"d/a"), Outcome::kOk);
  ASSERT_EQ(Put(u"d/ABCDEFGHIJKLMNOPQRST", {}), Outcome::kOk);
  ASSERT_EQ(Put(u"stray", Pattern(2, 3)), Outcome::kOk);
  ASSERT_EQ(c().Rename(u"stray", u"d/stray", false), Outcome::kOk);
  std::vector<Entry> entries;
  ASSERT_EQ(c().List(u"d", &entries), Outcome::kOk);
  EXPECT_EQ(entries, (std::vector<Entry>{{u"b", false, 70000},
                                         {u"a", true, 0},
                                         {u"ABCDEFGHIJKLMNOPQRST", false, 0},
                                         {u"stray", false, 3}}));
  // No "." or ".." of the drive's own.
  EXPECT_EQ(Names(u""), std::vector<std::u16string>{u"d"});
}

}  // namespace
}  // namespace orbelune::behaviour
