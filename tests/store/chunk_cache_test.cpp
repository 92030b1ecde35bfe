// Chunk cache and byte paths, run on the simulated and the real runtime, by
// device commands and with the buffers mapped.
// The store has nine chunks: 0..3 in slots, 4..8 on the device.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "../support/cache_pins.h"
#include "store_fixture.h"

namespace orbelune::test {
namespace {

constexpr uint64_t C = ChunkSize;
constexpr uint64_t kMiB = 1 << 20;

bool InSlot(const VramStore& s, uint64_t offset) {
  return s.ChunkMap[offset >> kChunkShift] < 0;
}

TEST_P(StoreTest, FirstMissEvictsSlotZeroAndRotatesBuffers) {
  uint32_t slot = 99;
  uint64_t in = 0;
  ASSERT_EQ(S().LocateChunk(4 * C + 7, &slot, &in), STATUS_SUCCESS);
  EXPECT_EQ(slot, 0u);  // nothing used yet, all stamps equal: the lowest index loses
  EXPECT_EQ(in, 7u);
  EXPECT_EQ(S().ChunkMap[0], 0);  // written back into the former spare
  EXPECT_EQ(S().SpareBuffer, 1);  // chunk 4's buffer is now the spare
  EXPECT_EQ(S().ChunkMap[4], ~0);
  EXPECT_EQ(S().SlotChunk[0], 4);
  EXPECT_EQ(Writes(), IfTransfers(1));
  EXPECT_EQ(Reads(), IfTransfers(1));
  ExpectSound();
  Fill(0, 4096, 1);  // straight to and from buffer 0: nothing rotates
  EXPECT_TRUE(Holds(0, 4096, 1));
  EXPECT_EQ(S().ChunkMap[0], 0);
  EXPECT_EQ(S().SpareBuffer, 1);
  // Still the same millisecond: among equal stamps the slot used longest ago
  // goes, not slot 0, just filled.
  ASSERT_EQ(S().LocateChunk(5 * C, &slot, &in), STATUS_SUCCESS);
  EXPECT_EQ(slot, 1u);
  ExpectSound();
}

// A slot a reader is copying from is never evicted: an admission takes the
// least recently used slot nobody has pinned, and waits while all are.
TEST_P(StoreTest, AdmissionsEvictNoPinnedSlot) {
  Fill(0, 4096, 3);
  CachePins::Pin(S(), 0);  // slot 0 would go first (equal stamps, lowest index)
  uint32_t slot = 99;
  uint64_t in = 0;
  ASSERT_EQ(S().LocateChunk(4 * C, &slot, &in), STATUS_SUCCESS);
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(S().SlotChunk[0], 0);
  for (uint32_t i = 1; i < 4; ++i) CachePins::Pin(S(), i);
  std::atomic<bool> admitted{false};
  uint32_t waited = 99;
  std::thread reader([&] {
    uint64_t at = 0;
    EXPECT_EQ(S().LocateChunk(5 * C, &waited, &at), STATUS_SUCCESS);
    admitted = true;
  });
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  EXPECT_FALSE(admitted.load());  // every slot is in use
  CachePins::Unpin(S(), 2);
  reader.join();
  EXPECT_EQ(waited, 2u);  // the one let go
  for (uint32_t i : {0u, 1u, 3u}) CachePins::Unpin(S(), i);
  EXPECT_TRUE(Holds(0, 4096, 3));
  ExpectSound();
}

TEST_P(StoreTest, HitsTransferNothingAndEvictionFollowsLeastRecentUse) {
  const int order[] = {2, 0, 3, 1};
  for (int chunk : order) {
    os_.Advance(10);
    uint32_t slot;
    uint64_t in;
    ASSERT_EQ(S().LocateChunk(chunk * C, &slot, &in), STATUS_SUCCESS);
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
    ASSERT_EQ(S().LocateChunk(chunk * C, &slot, &in), STATUS_SUCCESS);
    EXPECT_EQ(slot, static_cast<uint32_t>(victim));
  }
  EXPECT_EQ(Writes(), IfTransfers(4));
  ExpectSound();
}

// Each piece ends at a chunk boundary and costs one lookup; a piece on the
// device moves its own bytes and nothing else, and no chunk changes place.
TEST_P(StoreTest, WritesAndReadsAreCutAtChunkBoundaries) {
  struct Case {
    uint64_t offset, count;
    int32_t lookups;
    uint64_t deviceBytes;  // of the range, on chunks 4..8
  } cases[] = {
      {C - 4, 10, 2, 0},                 // 4 + 6 bytes, both in slots
      {5 * C + 3, 0, 0, 0},              // nothing at all
      {C / 2, C, 2, 0},                  // half of two chunks
      {2 * C, C, 1, 0},                  // exactly one chunk
      {C - 1, C + 2, 3, 0},              // 1 + C + 1
      {4 * C - 4, 10, 2, 6},             // slot, then device
      {6 * C + 5, C, 2, C},              // two device chunks
      {8 * C - 4096, 8192, 2, 8192},     // device to device
      {3 * C + 100, 2 * C, 3, C + 100},  // slot, a whole device chunk, device
  };
  const std::vector<int32_t> map = S().ChunkMap;
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    S().AccessCount = 0;
    const uint64_t bus = Moved() ? Moved()->Bus() : 0;
    Fill(c.offset, c.count, ++seed);
    EXPECT_EQ(S().AccessCount.load(), c.lookups);
    EXPECT_TRUE(Holds(c.offset, c.count, seed));
    if (Moved()) {
      EXPECT_EQ(Moved()->Bus() - bus, IfTransfers(2 * c.deviceBytes));
    }
  }
  EXPECT_EQ(S().ChunkMap, map);
  ExpectSound();
}

// Three passes of 1 MiB pieces over five device chunks, more than the slots
// hold: each byte moves once per pass and no chunk enters a slot.
TEST_P(StoreTest, SequentialPassesLargerThanTheCacheStayOnTheDevice) {
  const std::vector<int32_t> map = S().ChunkMap;
  const uint64_t bus = Moved() ? Moved()->Bus() : 0;
  for (uint32_t pass = 1; pass <= 3; ++pass) {
    for (uint64_t at = 4 * C; at < 9 * C; at += kMiB) {
      if (pass == 2) {
        ASSERT_TRUE(Holds(at, kMiB, 1));
      } else {
        Fill(at, kMiB, 1);
      }
    }
  }
  EXPECT_EQ(S().ChunkMap, map);
  if (Moved()) {
    EXPECT_EQ(Moved()->Bus() - bus, IfTransfers(3 * 5 * C));
  }
  ExpectSound();
}

// Pages touched again within the window count towards a slot; the chunk
// comes in once they reach the cost of bringing it in, into the least
// recently used slot. A touch from longer ago counts nothing.
TEST_P(StoreTest, ReusedPagesEarnASlot) {
  if (IsMapped(GetParam())) GTEST_SKIP() << "mapped buffers admit nothing to a slot";
  std::vector<uint8_t> piece(65536), big(kMiB);
  const uint64_t at = 5 * C + 12345;
  ASSERT_EQ(S().StoreRead(at, piece.data(), 4096), STATUS_SUCCESS);
  // A window's worth of hits, and a little more, in between.
  for (uint64_t read = 0; read <= S().ReuseWindow(); read += kMiB)
    ASSERT_EQ(S().StoreRead(read % (4 * C), big.data(), kMiB), STATUS_SUCCESS);
  ASSERT_EQ(S().StoreRead(at, piece.data(), 4096), STATUS_SUCCESS);
  EXPECT_EQ(S().ReusedBytes[5], 0u);

  os_.Advance(10);  // slot 2 becomes the least recently used
  uint8_t byte;
  for (uint64_t c : {0, 1, 3}) ASSERT_EQ(S().StoreRead(c * C, &byte, 1), STATUS_SUCCESS);
  const uint64_t earning = S().AdmissionCost() / piece.size();
  const uint64_t bus = Moved() ? Moved()->Bus() : 0;
  // The first of these earns only what the 4 KiB read touched: one piece short.
  for (uint64_t i = 0; i < earning; ++i)
    ASSERT_EQ(S().StoreRead(at, piece.data(), piece.size()), STATUS_SUCCESS);
  EXPECT_GE(S().ChunkMap[5], 0);
  const int32_t spare = S().SpareBuffer;
  ASSERT_EQ(S().StoreRead(at, piece.data(), piece.size()), STATUS_SUCCESS);
  EXPECT_EQ(S().ChunkMap[5], ~2);
  EXPECT_EQ(S().ChunkMap[2], spare);
  EXPECT_EQ(S().ReusedBytes[5], 0u);
  if (Moved()) {
    EXPECT_EQ(Moved()->Bus() - bus, earning * piece.size() + 2 * C);
  }
  ExpectSound();
}

TEST_P(StoreTest, RangesOutsideTheStoreAreRefused) {
  const uint64_t cap = S().Capacity();
  uint8_t byte = 0;
  EXPECT_EQ(S().StoreWrite(&byte, cap, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(S().StoreRead(cap - 1, &byte, 2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(S().StoreRead(1, &byte, UINT64_MAX), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(S().StoreCopy(0, cap - 1, 2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(S().StoreFill(cap - 4096, 4097), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(S().StoreWrite(&byte, cap, 0), STATUS_SUCCESS);
  EXPECT_EQ(S().AccessCount.load(), 0);
}

// Copies between every kind of end, across chunk edges: only bytes with one
// end in a slot and the other on the device cross the bus, the bytes around
// the destination stay, and no chunk changes place.
TEST_P(StoreTest, CopiesMoveOnlyTheirBytes) {
  struct Case {
    uint64_t source, destination, count;
    int32_t lookups;
  } cases[] = {
      {C - 100, 3 * C - 50, 1000, 6},        // slots to slots
      {2 * C - 300, 5 * C - 700, 2000, 6},   // slots to the device
      {6 * C - 300, C + 4000, 2000, 4},      // the device to a slot
      {5 * C - 1000, 8 * C - 333, 5000, 6},  // the device to the device
      {4 * C - 500, 7 * C - 100, 70000, 6},  // a slot, then the device; to the device
      {4 * C + 100, 6 * C - 432, 1000, 4},   // 432 bytes, then 568
  };
  const std::vector<int32_t> map = S().ChunkMap;
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Fill(c.destination - 64, c.count + 128, ++seed);
    Fill(c.source, c.count, ++seed);
    uint64_t crossing = 0;
    for (uint64_t i = 0; i < c.count; ++i)
      crossing += InSlot(S(), c.source + i) != InSlot(S(), c.destination + i);
    const uint64_t bus = Moved() ? Moved()->Bus() : 0;
    S().AccessCount = 0;
    ASSERT_EQ(S().StoreCopy(c.source, c.destination, c.count), STATUS_SUCCESS);
    EXPECT_EQ(S().AccessCount.load(), c.lookups);
    if (Moved()) {
      EXPECT_EQ(Moved()->Bus() - bus, IfTransfers(crossing));
    }
    std::vector<uint8_t> got(c.count + 128);
    ASSERT_EQ(S().StoreRead(c.destination - 64, got.data(), got.size()), STATUS_SUCCESS);
    for (uint64_t i = 0; i < got.size(); ++i) {
      const uint64_t at = c.destination - 64 + i;
      const bool inside = i >= 64 && i < 64 + c.count;
      ASSERT_EQ(got[i], inside ? Pattern(c.source + i - 64, seed) : Pattern(at, seed - 1)) << i;
    }
  }
  EXPECT_EQ(S().ChunkMap, map);
  ExpectSound();
}

// A move down by less than its length, inside one chunk: in a slot, on the
// device through the spare buffer, and on the device with no spare (after a
// failed fetch) in pieces no longer than the distance.
TEST_P(StoreTest, OverlappingMovesInsideOneChunkAreExact) {
  struct Case {
    uint64_t source, distance;
    bool dropSpare;
  } cases[] = {
      {C + 8192, 1000, false},
      {5 * C + 8192, 1000, false},
      {6 * C + 8192, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    if (c.dropSpare && IsMapped(GetParam())) continue;  // no fetch can fail
    if (c.dropSpare) {
      faults_->FailNth(ClCall::kEnqueueReadBuffer, 1, kClOutOfHostMemory);
      uint32_t slot;
      uint64_t in;
      ASSERT_EQ(S().LocateChunk(8 * C, &slot, &in), STATUS_IO_DEVICE_ERROR);
      ASSERT_EQ(S().SpareBuffer, -1);
    }
    Fill(c.source, 65536, 4);
    const uint64_t bus = Moved() ? Moved()->Bus() : 0;
    ASSERT_EQ(S().StoreCopy(c.source, c.source - c.distance, 65536), STATUS_SUCCESS);
    if (Moved()) {
      EXPECT_EQ(Moved()->Bus(), bus);
    }
    std::vector<uint8_t> got(65536);
    ASSERT_EQ(S().StoreRead(c.source - c.distance, got.data(), got.size()), STATUS_SUCCESS);
    for (uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], Pattern(c.source + i, 4)) << i;
    ExpectSound();
  }
}

// Zeros over slot and device chunks alike, across edges; nothing crosses the
// bus and the bytes around stay.
TEST_P(StoreTest, FillsWriteZerosAndNothingElse) {
  struct Case {
    uint64_t offset, count;
    int32_t lookups;
  } cases[] = {
      {4 * C - 3000, 8001, 2},  // slot, then device
      {6 * C - 7, C + 16, 3},   // three device chunks
      {C + 3, 5, 1},            // odd bytes inside a slot
      {7 * C + 3, 5, 1},        // odd bytes on the device
  };
  const std::vector<int32_t> map = S().ChunkMap;
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Fill(c.offset - 64, c.count + 128, ++seed);
    const uint64_t bus = Moved() ? Moved()->Bus() : 0;
    S().AccessCount = 0;
    ASSERT_EQ(S().StoreFill(c.offset, c.count), STATUS_SUCCESS);
    EXPECT_EQ(S().AccessCount.load(), c.lookups);
    if (Moved()) {
      EXPECT_EQ(Moved()->Bus(), bus);
    }
    EXPECT_TRUE(Holds(c.offset - 64, 64, seed));
    EXPECT_TRUE(Holds(c.offset + c.count, 64, seed));
    std::vector<uint8_t> got(c.count);
    ASSERT_EQ(S().StoreRead(c.offset, got.data(), got.size()), STATUS_SUCCESS);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), static_cast<std::ptrdiff_t>(c.count));
  }
  EXPECT_EQ(S().ChunkMap, map);
  ExpectSound();
}

// A copy inside one chunk leaves its slot the most recent one.
TEST_P(StoreTest, CopyInsideOneChunkKeepsItsSlotRecent) {
  os_.Advance(50);
  ASSERT_EQ(S().StoreCopy(100, 10000, 100), STATUS_SUCCESS);
  EXPECT_EQ(S().SlotStamp[0], static_cast<int64_t>(os_.Tick));
  uint32_t slot;
  uint64_t in;
  ASSERT_EQ(S().LocateChunk(8 * C, &slot, &in), STATUS_SUCCESS);
  EXPECT_EQ(slot, 1u);
}

// With the buffers mapped, a device chunk whose pages are read again far
// beyond the cost of a slot stays where it is: no device command is sent.
TEST_P(StoreTest, MappedBuffersTakeNoCommandAndAdmitNothing) {
  if (!IsMapped(GetParam())) GTEST_SKIP() << "device commands move the bytes";
  const std::vector<int32_t> map = S().ChunkMap;
  std::vector<uint8_t> piece(65536);
  const uint64_t at = 5 * C + 12345;
  Fill(at, piece.size(), 7);
  for (uint64_t i = 0; i <= 2 * S().AdmissionCost() / piece.size(); ++i)
    ASSERT_EQ(S().StoreRead(at, piece.data(), piece.size()), STATUS_SUCCESS);
  EXPECT_TRUE(Holds(at, piece.size(), 7));
  EXPECT_EQ(S().ChunkMap, map);
  EXPECT_EQ(Commands(), 0u);
  ExpectSound();
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         testing::Values(Backend::kSim, Backend::kReal, Backend::kSimMapped,
                                         Backend::kRealMapped),
                         BackendName);

}  // namespace
}  // namespace orbelune::test
