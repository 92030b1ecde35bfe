// The volume's space: its size, and what takes store space and when.
#include "behaviour/behaviour_fixture.h"

namespace orbelune::behaviour {
namespace {

using Volume = Behaviour;

constexpr uint64_t kChunk = 32u << 20;
constexpr uint64_t kBlock = 4096;

uint64_t Blocks(uint64_t bytes) {
  return (bytes + kBlock - 1) / kBlock * kBlock;
}

TEST_F(Volume, SpaceCountsOnlyFilesInTheStore) {
  SpaceInfo space;
  ASSERT_EQ(c().Space(&space), Outcome::kOk);
  EXPECT_GT(space.total, 0u);
  EXPECT_EQ(space.total % kChunk, 0u);
  EXPECT_LE(space.free, space.total);
  EXPECT_EQ(space.available, space.free);
  EXPECT_EQ(space.maxNameLength, 255u);

  const uint64_t base = space.free;
  ASSERT_EQ(Put(u"host", Pattern(1, 8192)), Outcome::kOk);  // stays in host memory
  ASSERT_EQ(Put(u"store", Pattern(2, 10000)), Outcome::kOk);
  ExpectFreeBytes(base - Blocks(10000));
  // Beyond a chunk while written: in the store long before it is closed.
  ASSERT_EQ(Put(u"big", Pattern(3, 40000000)), Outcome::kOk);
  ExpectFreeBytes(base - Blocks(10000) - Blocks(40000000));
  ASSERT_EQ(c().DeleteFile(u"big"), Outcome::kOk);
  ASSERT_EQ(c().DeleteFile(u"store"), Outcome::kOk);
  ExpectFreeBytes(base);
}

}  // namespace
}  // namespace orbelune::behaviour
