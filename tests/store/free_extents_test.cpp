// The free extent list: search, take, release, grow, shrink and relocate.
#include "store_fixture.h"

namespace orbelune::test {
namespace {

constexpr uint64_t K = 4096;

class FreeExtentTest : public testing::Test {
 protected:
  FreeExtentTest() : sim_({SimPlatform{"P", {SimDevice{}}}}) {
    StoreOptions options;
    options.MaxDeviceBytes = 2 * ChunkSize;  // five chunks, all but one in slots
    EXPECT_EQ(store_.SetUpStore(options), SetupResult::kOk);
  }
  void SetList(std::vector<uint64_t> starts, std::vector<uint64_t> lengths) {
    store_.FreeStarts = std::move(starts);
    store_.FreeLengths = std::move(lengths);
  }
  void ExpectList(const std::vector<uint64_t>& starts, const std::vector<uint64_t>& lengths) {
    EXPECT_EQ(store_.FreeStarts, starts);
    EXPECT_EQ(store_.FreeLengths, lengths);
  }

  SimOs os_;
  RecordingView view_;
  SimCl sim_;
  FaultyCl cl_{sim_};
  VramStore store_{cl_, os_, view_};
};

TEST_F(FreeExtentTest, BestFitTakesTheSmallestThatHoldsAndTheLowestIndexOnTies) {
  const uint64_t cap = store_.Capacity();
  EXPECT_EQ(store_.FindBestFit(K), 0);
  EXPECT_EQ(store_.FindBestFit(cap), 0);
  EXPECT_EQ(store_.FindBestFit(cap + K), -1);
  SetList({0, 100 * K, 200 * K, 300 * K}, {8 * K, 3 * K, 5 * K, 3 * K});
  EXPECT_EQ(store_.FindBestFit(3 * K), 1);
  EXPECT_EQ(store_.FindBestFit(4 * K), 2);
  EXPECT_EQ(store_.FindBestFit(8 * K), 0);
  EXPECT_EQ(store_.FindBestFit(9 * K), -1);
  store_.DeviceMemory = 0;  // no device memory: nothing is ever found
  EXPECT_EQ(store_.FindBestFit(K), -1);
  store_.DeviceMemory = (UINT64_MAX >> 1) + 1;  // twice this would wrap to 0
  EXPECT_EQ(store_.FindBestFit(K), 1);
}

TEST_F(FreeExtentTest, TakeRemovesAnExactEntryAndShortensOthers) {
  SetList({0, 10 * K, 20 * K}, {4 * K, 4 * K, 4 * K});
  store_.TakeFromExtent(0, K);
  ExpectList({K, 10 * K, 20 * K}, {3 * K, 4 * K, 4 * K});
  store_.TakeFromExtent(1, 4 * K);
  ExpectList({K, 20 * K}, {3 * K, 4 * K});
}

TEST_F(FreeExtentTest, ReleaseJoinsWithTheNeighboursItTouches) {
  struct Case {
    const char* name;
    uint64_t start, length;
    std::vector<uint64_t> starts, lengths;
  } cases[] = {
      {"both sides", 4 * K, 2 * K, {0, 9 * K, 30 * K}, {6 * K + 3 * K, K, K}},
      {"left only", 4 * K, K, {0, 6 * K, 9 * K, 30 * K}, {5 * K, 3 * K, K, K}},
      {"right only", 5 * K, K, {0, 5 * K, 9 * K, 30 * K}, {4 * K, 4 * K, K, K}},
      {"nothing", 20 * K, K, {0, 6 * K, 9 * K, 30 * K, 20 * K}, {4 * K, 3 * K, K, K, K}},
      {"empty range", 20 * K, 0, {0, 6 * K, 9 * K, 30 * K}, {4 * K, 3 * K, K, K}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetList({0, 6 * K, 9 * K, 30 * K}, {4 * K, 3 * K, K, K});
    store_.ReleaseExtent(c.start, c.length);
    ExpectList(c.starts, c.lengths);
  }
}

TEST_F(FreeExtentTest, GrowTakesFromTheExtentRightAfterOrChangesNothing) {
  struct Case {
    const char* name;
    uint64_t start, allocated, newAllocated;
    bool grown;
    std::vector<uint64_t> starts, lengths;
  } cases[] = {
      {"exact", 0, 4 * K, 7 * K, true, {20 * K}, {K}},
      {"partial", 0, 4 * K, 5 * K, true, {5 * K, 20 * K}, {2 * K, K}},
      {"too short", 0, 4 * K, 8 * K, false, {4 * K, 20 * K}, {3 * K, K}},
      {"nothing after", 0, 3 * K, 4 * K, false, {4 * K, 20 * K}, {3 * K, K}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetList({4 * K, 20 * K}, {3 * K, K});
    EXPECT_EQ(store_.GrowInPlace(c.start, c.allocated, c.newAllocated), c.grown);
    ExpectList(c.starts, c.lengths);
  }
}

TEST_F(FreeExtentTest, ShrinkReturnsTheTailAndJoinsOnlyWhatFollows) {
  SetList({0, 8 * K}, {2 * K, K});
  store_.ShrinkInPlace(2 * K, 6 * K, 4 * K);  // the tail meets the entry at 8K
  ExpectList({0, 6 * K}, {2 * K, 3 * K});
  store_.ShrinkInPlace(2 * K, 4 * K, 0);  // to nothing: the entry ending at 2K stays apart
  ExpectList({0, 2 * K}, {2 * K, 7 * K});
  store_.ShrinkInPlace(20 * K, 2 * K, K);      // nothing follows: appended
  store_.ShrinkInPlace(30 * K, 2 * K, 2 * K);  // no change asked: nothing recorded
  ExpectList({0, 2 * K, 21 * K}, {2 * K, 7 * K, K});
}

// A file of 3K bytes in an 4K extent at 8K, boxed in; grows to 12K.
class RelocateTest : public FreeExtentTest {
 protected:
  void SetUp() override {
    SetList({0, 12 * K, 40 * K, 100 * K}, {8 * K, 2 * K, 20 * K, 12 * K});
    for (uint64_t i = 0; i < bytes_.size(); ++i) bytes_[i] = Pattern(i, 9);
    ASSERT_EQ(store_.StoreWrite(bytes_.data(), data_, bytes_.size()), STATUS_SUCCESS);
  }
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(3 * K + 17);
  uint64_t data_ = 8 * K, allocated_ = 4 * K;
};

TEST_F(RelocateTest, MovesTheBytesToTheBestFitAndReleasesTheOldExtent) {
  ASSERT_FALSE(store_.GrowInPlace(data_, allocated_, 12 * K));
  ASSERT_EQ(store_.RelocateExtent(&data_, bytes_.size(), &allocated_, 12 * K), STATUS_SUCCESS);
  EXPECT_EQ(data_, 100 * K);
  EXPECT_EQ(allocated_, 12 * K);
  ExpectList({0, 40 * K}, {14 * K, 20 * K});  // old extent joined both neighbours
  std::vector<uint8_t> got(bytes_.size());
  ASSERT_EQ(store_.StoreRead(data_, got.data(), got.size()), STATUS_SUCCESS);
  EXPECT_EQ(got, bytes_);
}

TEST_F(RelocateTest, FailureChangesNothing) {
  const std::vector<uint64_t> starts = store_.FreeStarts, lengths = store_.FreeLengths;
  EXPECT_EQ(store_.RelocateExtent(&data_, bytes_.size(), &allocated_, 21 * K), STATUS_DISK_FULL);
  ExpectList(starts, lengths);

  // The only fit lies in chunk 4, out of the slots: its fetch needs a
  // write-back, which fails.
  SetList({0, 12 * K, 4 * ChunkSize}, {8 * K, 2 * K, 12 * K});
  cl_.Faults().FailAlways(ClCall::kEnqueueWriteBuffer, kClOutOfHostMemory);
  EXPECT_EQ(store_.RelocateExtent(&data_, bytes_.size(), &allocated_, 12 * K),
            STATUS_IO_DEVICE_ERROR);
  ExpectList({0, 12 * K, 4 * ChunkSize}, {8 * K, 2 * K, 12 * K});
  EXPECT_EQ(data_, 8 * K);
  EXPECT_EQ(allocated_, 4 * K);
  std::vector<uint8_t> got(bytes_.size());
  ASSERT_EQ(store_.StoreRead(data_, got.data(), got.size()), STATUS_SUCCESS);
  EXPECT_EQ(got, bytes_);
}

}  // namespace
}  // namespace orbelune::test
