// Long transfers, run only in the release pass (label slow).
#include "behaviour/behaviour_fixture.h"

namespace orbelune::behaviour {
namespace {

using Slow = Behaviour;

// More data than the host cache slots hold (four of 32 MiB): chunks are
// written back and fetched again on the way.
TEST_F(Slow, FilesLargerThanTheCacheSlotsReadBackIntact) {
  const Bytes first = Pattern(7, 200u << 20), second = Pattern(8, (48u << 20) + 12345);
  ASSERT_EQ(Put(u"first", first), Outcome::kOk);
  ASSERT_EQ(Put(u"second", second), Outcome::kOk);
  EXPECT_EQ(Get(u"first"), first);
  EXPECT_EQ(Get(u"second"), second);
  EXPECT_EQ(Get(u"first"), first);
}

}  // namespace
}  // namespace orbelune::behaviour
