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

// Every file takes whole blocks, in host memory as in the store.
TEST_F(Volume, SpaceCountsEveryFile) {
  SpaceInfo space;
  ASSERT_EQ(c().Space(&space), Outcome::kOk);
  EXPECT_GT(space.total, 0u);
  EXPECT_EQ(space.total % kChunk, 0u);
  EXPECT_LE(space.free, space.total);
  EXPECT_EQ(space.available, space.free);
  EXPECT_EQ(space.maxNameLength, 255u);

  const uint64_t base = space.free;
  ASSERT_EQ(Put(u"host", Pattern(1, 8000)), Outcome::kOk);  // stays in host memory
  ExpectFreeBytes(base - Blocks(8000));
  ASSERT_EQ(Put(u"store", Pattern(2, 10000)), Outcome::kOk);
  ExpectFreeBytes(base - Blocks(8000) - Blocks(10000));
  // Beyond a chunk while written: in the store long before it is closed.
  ASSERT_EQ(Put(u"big", Pattern(3, 40000000)), Outcome::kOk);
  ExpectFreeBytes(base - Blocks(8000) - Blocks(10000) - Blocks(40000000));
  ASSERT_EQ(c().DeleteFile(u"big"), Outcome::kOk);
  ASSERT_EQ(c().DeleteFile(u"store"), Outcome::kOk);
  ASSERT_EQ(c().DeleteFile(u"host"), Outcome::kOk);
  ExpectFreeBytes(base);
}

// Once nothing is free, no file grows by a block, wherever its bytes would
// live: names may still be made, bytes may not.
TEST_F(Volume, AFullDriveRefusesEveryGrowthAndChangesNothing) {
  const uint64_t base = FreeBytes();
  const Bytes small = Pattern(4, 100);
  ASSERT_EQ(Put(u"small", small), Outcome::kOk);
  ExpectFreeBytes(base - kBlock);
  DriveClient::Handle filler = 0;
  ASSERT_EQ(c().Open(u"filler", OpenMode::kNew, &filler), Outcome::kOk);
  ASSERT_EQ(c().Resize(filler, base - kBlock), Outcome::kOk);
  ExpectFreeBytes(0);

  DriveClient::Handle fresh = 0, h = 0;
  ASSERT_EQ(c().Open(u"new", OpenMode::kNew, &fresh), Outcome::kOk);
  EXPECT_EQ(c().Write(fresh, 0, Pattern(5, 10)), Outcome::kNoSpace);
  EXPECT_EQ(c().Resize(fresh, 10), Outcome::kNoSpace);
  ASSERT_EQ(c().Open(u"small", OpenMode::kExisting, &h), Outcome::kOk);
  EXPECT_EQ(c().Write(h, kBlock, Bytes{1}), Outcome::kNoSpace);
  EXPECT_EQ(c().Resize(h, 20000), Outcome::kNoSpace);
  EXPECT_EQ(c().Truncate(u"small", 5000), Outcome::kNoSpace);
  EXPECT_EQ(c().Resize(filler, base), Outcome::kNoSpace);
  ItemInfo info;
  ASSERT_EQ(c().Info(fresh, &info), Outcome::kOk);
  EXPECT_EQ(info.size, 0u);
  ASSERT_EQ(c().Info(filler, &info), Outcome::kOk);
  EXPECT_EQ(info.size, base - kBlock);
  EXPECT_EQ(ReadAll(h), small);
  EXPECT_EQ(FreeBytes(), 0u);
  // Within its last block a file still grows.
  ASSERT_EQ(c().Write(h, small.size(), Pattern(7, 50)), Outcome::kOk);
  EXPECT_EQ(ReadAll(h), Concat(small, Pattern(7, 50)));

  for (DriveClient::Handle open : {fresh, h, filler}) ASSERT_EQ(c().Close(open), Outcome::kOk);
  ASSERT_EQ(c().DeleteFile(u"filler"), Outcome::kOk);
  ExpectFreeBytes(base - kBlock);
  ASSERT_EQ(Put(u"new", Pattern(5, 10)), Outcome::kOk);
  ExpectFreeBytes(base - 2 * kBlock);
}

}  // namespace
}  // namespace orbelune::behaviour
