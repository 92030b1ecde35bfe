// Chunk cache and byte paths, run on the simulated and the real runtime.
#include <cstring>

#include "store_fixture.h"

namespace orbelune::test {
namespace {

TEST_P(StoreTest, FirstMissEvictsSlotZeroAndRotatesBuffers) {
  Fill(0, 4096, 1);  // chunk 0, in slot 0
  uint32_t slot = 99;
  uint64_t in = 0;
  ASSERT_EQ(S().LocateChunk(4 * ChunkSize + 7, &slot, &in), STATUS_SUCCESS);
  EXPECT_EQ(slot, 0u);  // all stamps equal: the lowest index loses
  EXPECT_EQ(in, 7u);
  EXPECT_EQ(S().ChunkMap[0], 0);  // written back into the former spare
  EXPECT_EQ(S().SpareBuffer, 1);  // chunk 4's buffer is now the spare
  EXPECT_EQ(S().ChunkMap[4], ~0);
  EXPECT_EQ(S().SlotChunk[0], 4);
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(Reads(), 1u);
  ExpectSound();
  EXPECT_TRUE(Holds(0, 4096, 1));  // back from buffer 0
  EXPECT_EQ(S().SpareBuffer, 0);
  ExpectSound();
}

TEST_P(StoreTest, HitsTransferNothingAndEvictionFollowsLeastRecentUse) {
  const int order[] = {2, 0, 3, 1};
  for (int chunk : order) {
    os_.Advance(10);
    uint32_t slot;
    uint64_t in;
    ASSERT_EQ(S().LocateChunk(chunk * ChunkSize, &slot, &in), STATUS_SUCCESS);
    EXPECT_EQ(slot, static_cast<uint32_t>(chunk));
    EXPECT_EQ(S().SlotStamp[slot], static_cast<int64_t>(os_.Tick));
  }
  EXPECT_EQ(S().AccessCount.load(), 4);
  EXPECT_EQ(Writes() + Reads(), 0u);

  for (int victim : order) {  // each miss takes the least recently used slot
    os_.Advance(10);
    uint32_t slot;
    uint64_t in;
    const int chunk = 4 + victim;
    ASSERT_EQ(S().LocateChunk(chunk * ChunkSize, &slot, &in), STATUS_SUCCESS);
    EXPECT_EQ(slot, static_cast<uint32_t>(victim));
  }
  EXPECT_EQ(Writes(), 4u);
  ExpectSound();
}

// Each piece ends at a chunk boundary and costs one lookup.
TEST_P(StoreTest, WritesAndReadsAreCutAtChunkBoundaries) {
  struct Case {
    uint64_t offset, count;
    int32_t lookups;
  } cases[] = {
      {ChunkSize - 4, 10, 2},         // 4 + 6 bytes
      {5 * ChunkSize + 3, 0, 0},      // nothing at all
      {ChunkSize / 2, ChunkSize, 2},  // half of two chunks
      {2 * ChunkSize, ChunkSize, 1},  // exactly one chunk
      {ChunkSize - 1, ChunkSize + 2, 3},
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    S().AccessCount = 0;
    Fill(c.offset, c.count, ++seed);
    EXPECT_EQ(S().AccessCount.load(), c.lookups);
    EXPECT_TRUE(Holds(c.offset, c.count, seed));
  }
  EXPECT_TRUE(Holds(ChunkSize - 1, ChunkSize + 2, seed));
  ExpectSound();
}

TEST_P(StoreTest, RangesOutsideTheStoreAreRefused) {
  const uint64_t cap = S().Capacity();
  uint8_t byte = 0;
  EXPECT_EQ(S().StoreWrite(&byte, cap, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(S().StoreRead(cap - 1, &byte, 2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(S().StoreRead(1, &byte, UINT64_MAX), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(S().StoreCopy(0, cap - 1, 2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(S().StoreWrite(&byte, cap, 0), STATUS_SUCCESS);
  EXPECT_EQ(S().AccessCount.load(), 0);
}

TEST_P(StoreTest, CopyPiecesEndAtTheFirstBoundaryOfEitherRange) {
  const uint64_t source = 4 * ChunkSize + 100;
  const uint64_t destination = 6 * ChunkSize - 432;
  Fill(source, 1000, 3);
  S().AccessCount = 0;
  ASSERT_EQ(S().StoreCopy(source, destination, 1000), STATUS_SUCCESS);
  EXPECT_EQ(S().AccessCount.load(), 4);  // 432 bytes, then 568
  std::vector<uint8_t> got(1000);
  ASSERT_EQ(S().StoreRead(destination, got.data(), got.size()), STATUS_SUCCESS);
  for (uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], Pattern(source + i, 3)) << i;
  ExpectSound();
}

TEST_P(StoreTest, OverlappingMoveInsideOneSlotIsExact) {
  const uint64_t source = 5 * ChunkSize + 8192;
  Fill(source, 65536, 4);
  S().AccessCount = 0;
  ASSERT_EQ(S().StoreCopy(source, source - 1000, 65536), STATUS_SUCCESS);
  EXPECT_EQ(S().AccessCount.load(), 2);
  std::vector<uint8_t> got(65536);
  ASSERT_EQ(S().StoreRead(source - 1000, got.data(), got.size()), STATUS_SUCCESS);
  for (uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], Pattern(source + i, 4)) << i;
}

// With every stamp equal, the destination's lookup would pick the source's
// fresh slot as its victim unless the source is held up.
TEST_P(StoreTest, CopyNeverEvictsItsOwnSource) {
  Fill(4 * ChunkSize, ChunkSize, 5);
  Fill(7 * ChunkSize, ChunkSize, 6);
  Fill(0, 4 * ChunkSize, 7);  // chunks 4..7 out again, stamps all equal
  ASSERT_GE(S().ChunkMap[4], 0);
  ASSERT_GE(S().ChunkMap[7], 0);
  ASSERT_EQ(S().StoreCopy(4 * ChunkSize, 7 * ChunkSize, ChunkSize), STATUS_SUCCESS);
  EXPECT_NE(S().ChunkMap[4], S().ChunkMap[7]);
  std::vector<uint8_t> got(ChunkSize);
  ASSERT_EQ(S().StoreRead(7 * ChunkSize, got.data(), got.size()), STATUS_SUCCESS);
  for (uint64_t i = 0; i < got.size(); i += 997) ASSERT_EQ(got[i], Pattern(4 * ChunkSize + i, 5));
  ExpectSound();
}

// A copy inside one chunk leaves its slot the most recent one.
TEST_P(StoreTest, CopyInsideOneChunkKeepsItsSlotRecent) {
  os_.Advance(50);
  ASSERT_EQ(S().StoreCopy(100, 10000, 100), STATUS_SUCCESS);
  EXPECT_EQ(S().SlotStamp[0], static_cast<int64_t>(os_.Tick));
  uint32_t slot;
  uint64_t in;
  ASSERT_EQ(S().LocateChunk(8 * ChunkSize, &slot, &in), STATUS_SUCCESS);
  EXPECT_EQ(slot, 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, testing::Values(Backend::kSim, Backend::kReal),
                         BackendName);

}  // namespace
}  // namespace orbelune::test
