// The free extent list: search, take, release, grow, shrink and relocate.
#include "../support/free_list_access.h"
#include "store_fixture.h"

namespace orbelune::test {
namespace {

// Extents in these tests start and end on multiples of K; only the byte counts of files do not.
constexpr uint64_t K = 4096;

class FreeExtentTest : public testing::Test {
 protected:
  FreeExtentTest() : sim_({SimPlatform{"P", {SimDevice{}}}}) {
    StoreOptions options;
    options.MaxDeviceBytes = 2 * ChunkSize;  // five chunks, all but one in slots
    EXPECT_EQ(store_.SetUpStore(options), SetupResult::kOk);
  }
  // Replaces the whole list. Entry i is the free range of lengths[i] bytes at starts[i]; the order
  // is that of the list, not of the offsets, since a release may append.
  void SetList(std::vector<uint64_t> starts, std::vector<uint64_t> lengths) {
    FreeListAccess::Set(store_, std::move(starts), std::move(lengths));
  }
  void ExpectList(const std::vector<uint64_t>& starts, const std::vector<uint64_t>& lengths) {
    EXPECT_EQ(FreeListAccess::Starts(store_), starts);
    EXPECT_EQ(FreeListAccess::Lengths(store_), lengths);
  }
  // Where PlaceExtent puts `size` bytes on a fresh copy of `starts`/`lengths`
  // (the whole store when empty); -1 when it finds no room.
  int64_t PlaceOn(std::vector<uint64_t> starts, std::vector<uint64_t> lengths, uint64_t size) {
    // With no starts the list stays as it stands, so it is the whole store only while nothing has
    // been taken.
    if (!starts.empty()) SetList(std::move(starts), std::move(lengths));
    uint64_t at = 0;
    // No source and a count of 0: the extent is taken without bytes to write.
    const NTSTATUS s = store_.PlaceExtent(size, nullptr, 0, &at);
    EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_DISK_FULL) << s;
    return s == STATUS_SUCCESS ? static_cast<int64_t>(at) : -1;
  }

  // The store is declared last because it refers to the members above it: it is built after them
  // and destroyed before them.
  SimOs os_;
  RecordingView view_;
  SimCl sim_;
  FaultyCl cl_{sim_};
  VramStore store_{cl_, os_, view_};
};

TEST_F(FreeExtentTest, PlaceTakesTheSmallestThatHoldsAndTheLowestIndexOnTies) {
  const uint64_t cap = store_.Capacity();
  EXPECT_EQ(PlaceOn({}, {}, K), 0);
  EXPECT_EQ(PlaceOn({0}, {cap}, cap), 0);
  EXPECT_EQ(PlaceOn({0}, {cap}, cap + K), -1);
  const std::vector<uint64_t> starts = {0, 100 * K, 200 * K, 300 * K};
  const std::vector<uint64_t> lengths = {8 * K, 3 * K, 5 * K, 3 * K};
  // Entries 1 and 3 both hold exactly 3K, so index 1 wins. For 4K the 5K entry is the smallest
  // that holds it, though the 8K entry comes first.
  EXPECT_EQ(PlaceOn(starts, lengths, 3 * K), int64_t(100 * K));
  EXPECT_EQ(PlaceOn(starts, lengths, 4 * K), int64_t(200 * K));
  EXPECT_EQ(PlaceOn(starts, lengths, 8 * K), 0);
  EXPECT_EQ(PlaceOn(starts, lengths, 9 * K), -1);
  ExpectList(starts, lengths);  // no room: nothing taken
  store_.DeviceMemory = 0;      // no device memory: nothing is ever found
  EXPECT_EQ(PlaceOn(starts, lengths, K), -1);
  store_.DeviceMemory = (UINT64_MAX >> 1) + 1;  // twice this would wrap to 0
  // Twice 2^63 is 0 in 64 bits. The search must still give the usual best fit, the first 3K entry,
  // and not find nothing as with a DeviceMemory of 0.
  EXPECT_EQ(PlaceOn(starts, lengths, K), int64_t(100 * K));
}

// K comes off the front of the 3K entry, the smallest, which then starts at 11K. The 4K request
// fits entries 0 and 2 exactly; entry 0 goes and the others keep their order.
TEST_F(FreeExtentTest, PlaceRemovesAnExactEntryAndShortensOthers) {
  SetList({0, 10 * K, 20 * K}, {4 * K, 3 * K, 4 * K});
  uint64_t at = 0;
  ASSERT_EQ(store_.PlaceExtent(K, nullptr, 0, &at), STATUS_SUCCESS);
  EXPECT_EQ(at, 10 * K);
  ExpectList({0, 11 * K, 20 * K}, {4 * K, 2 * K, 4 * K});
  ASSERT_EQ(store_.PlaceExtent(4 * K, nullptr, 0, &at), STATUS_SUCCESS);
  EXPECT_EQ(at, 0u);
  ExpectList({11 * K, 20 * K}, {2 * K, 4 * K});
}

TEST_F(FreeExtentTest, PlaceWritesTheBytesFirstAndAFailedWriteTakesNothing) {
  std::vector<uint8_t> bytes(K + 5);
  for (uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = Pattern(i, 3);
  SetList({0, 4 * ChunkSize}, {K, 4 * K});
  uint64_t at = 0;
  // The entry at 0 holds only K, so the 2K extent lands in chunk 4. The K + 5 bytes written are
  // fewer than the extent holds.
  ASSERT_EQ(store_.PlaceExtent(2 * K, bytes.data(), bytes.size(), &at), STATUS_SUCCESS);
  EXPECT_EQ(at, 4 * ChunkSize);
  std::vector<uint8_t> got(bytes.size());
  ASSERT_EQ(store_.StoreRead(at, got.data(), got.size()), STATUS_SUCCESS);
  EXPECT_EQ(got, bytes);

  // The fit lies in chunk 4, out of the slots: the direct write fails.
  SetList({0, 4 * ChunkSize}, {K, 4 * K});
  cl_.Faults().FailAlways(ClCall::kEnqueueWriteBuffer, kClOutOfResources);
  EXPECT_EQ(store_.PlaceExtent(2 * K, bytes.data(), bytes.size(), &at), STATUS_IO_DEVICE_ERROR);
  ExpectList({0, 4 * ChunkSize}, {K, 4 * K});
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
    // The entries at 6K and 9K touch from the start and stay apart in every case: a release joins
    // the given range with its neighbours but does not tidy the rest of the list. A range that
    // touches nothing goes to the end, hence 20K after 30K.
    SetList({0, 6 * K, 9 * K, 30 * K}, {4 * K, 3 * K, K, K});
    store_.ReleaseExtent(c.start, c.length);
    ExpectList(c.starts, c.lengths);
  }
}

// The free entry must begin exactly where the file ends. In the last case the file ends at 3K and
// the entry starts at 4K, so its 3K are of no use although only K is wanted.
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

// The tail normally has the file's own kept bytes before it, so only the entry after it is looked
// at. The first call frees [6K, 8K), which joins the K at 8K into 3K at 6K.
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
  // The list leaves out [8K, 12K), the file's extent. Only 2K are free right after it, too few for
  // the 8K more that growing to 12K takes.
  void SetUp() override {
    SetList({0, 12 * K, 40 * K, 100 * K}, {8 * K, 2 * K, 20 * K, 12 * K});
    for (uint64_t i = 0; i < bytes_.size(); ++i) bytes_[i] = Pattern(i, 9);
    ASSERT_EQ(store_.StoreWrite(bytes_.data(), data_, bytes_.size()), STATUS_SUCCESS);
  }
  // Parentheses give a length; in braces the number would be read as an element.
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(3 * K + 17);
  uint64_t data_ = 8 * K, allocated_ = 4 * K;
};

TEST_F(RelocateTest, MovesTheBytesToTheBestFitAndReleasesTheOldExtent) {
  ASSERT_FALSE(store_.GrowInPlace(data_, allocated_, 12 * K));
  // The 12K entry at 100K fits exactly and beats the 20K one at 40K. On success the call updates
  // both the file's offset and its allocated size through the pointers.
  ASSERT_EQ(store_.RelocateExtent(&data_, bytes_.size(), &allocated_, 12 * K), STATUS_SUCCESS);
  EXPECT_EQ(data_, 100 * K);
  EXPECT_EQ(allocated_, 12 * K);
  ExpectList({0, 40 * K}, {14 * K, 20 * K});  // old extent joined both neighbours
  std::vector<uint8_t> got(bytes_.size());
  ASSERT_EQ(store_.StoreRead(data_, got.data(), got.size()), STATUS_SUCCESS);
  EXPECT_EQ(got, bytes_);
}

TEST_F(RelocateTest, FailureChangesNothing) {
  const std::vector<uint64_t> starts = FreeListAccess::Starts(store_),
                              lengths = FreeListAccess::Lengths(store_);
  // The largest free entry is 20K, so 21K finds no room.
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
  // The write fault is still set here; the old extent must give back its bytes all the same.
  ASSERT_EQ(store_.StoreRead(data_, got.data(), got.size()), STATUS_SUCCESS);
  EXPECT_EQ(got, bytes_);
}

}  // namespace
}  // namespace orbelune::test
