// Failed device transfers: reported, answered as an error, and never the
// cause of a lost or torn chunk. Runs on both backends.
#include "store_fixture.h"

namespace orbelune::test {
namespace {

constexpr int32_t kCode = kClOutOfHostMemory;

// Chunks 0..8 each get their own pattern; all of them must survive.
class TransferFaultTest : public StoreTest {
 protected:
  void FillAll() {
    for (int32_t c = 0; c < S().ChunkCount; ++c) Fill(c * ChunkSize, ChunkSize, 100 + c);
  }
  static constexpr uint64_t kMargin = 1 << 20;

  uint32_t SeedAt(uint64_t offset) const { return 100 + static_cast<uint32_t>(offset / ChunkSize); }

  // Each chunk's piece of [from, to), less [skipFrom, skipTo), holds its
  // chunk's pattern.
  ::testing::AssertionResult IntactExcept(uint64_t from, uint64_t to, uint64_t skipFrom,
                                          uint64_t skipTo) {
    for (uint64_t at = from; at < to;) {
      if (at >= skipFrom && at < skipTo) {
        at = skipTo;
        continue;
      }
      uint64_t end = std::min((at / ChunkSize + 1) * ChunkSize, to);
      if (at < skipFrom) end = std::min(end, skipFrom);
      if (auto held = Holds(at, end - at, SeedAt(at)); !held) return held;
      at = end;
    }
    return ::testing::AssertionSuccess();
  }
  void Restore(uint64_t from, uint64_t count) {
    for (uint64_t at = from, end = from + count; at < end;) {
      const uint64_t n = std::min((at / ChunkSize + 1) * ChunkSize, end) - at;
      Fill(at, n, SeedAt(at));
      at += n;
    }
  }

  void ExpectAllIntact() {
    faults_->Clear();
    for (int32_t c = 0; c < S().ChunkCount; ++c)
      EXPECT_TRUE(Holds(c * ChunkSize, ChunkSize, 100 + c)) << "chunk " << c;
    ExpectSound();
  }
};

TEST_P(TransferFaultTest, FailedWriteBackChangesNothing) {
  FillAll();
  const std::vector<int32_t> map = S().ChunkMap;
  const int32_t spare = S().SpareBuffer;
  const int32_t missing = [&] {
    for (int32_t c = 0;; ++c)
      if (S().ChunkMap[c] >= 0) return c;
  }();
  const uint64_t reads = Reads();
  faults_->FailNth(ClCall::kEnqueueWriteBuffer, 1, kCode);
  uint32_t slot;
  uint64_t in;
  EXPECT_EQ(S().LocateChunk(missing * ChunkSize, &slot, &in), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(S().ChunkMap, map);
  EXPECT_EQ(S().SpareBuffer, spare);
  EXPECT_EQ(Reads(), reads + 1);  // no fetch was tried, only the canary read
  EXPECT_EQ(os_.Reports(), (std::vector<std::pair<uint32_t, int32_t>>{{6, kCode}}));
  ExpectSound();
  ExpectAllIntact();
}

TEST_P(TransferFaultTest, FailedFetchLeavesAnEmptySlotThatTheNextMissFills) {
  FillAll();
  const int32_t missing = [&] {
    for (int32_t c = 0;; ++c)
      if (S().ChunkMap[c] >= 0) return c;
  }();
  const int32_t buffer = S().ChunkMap[missing];
  faults_->FailNth(ClCall::kEnqueueReadBuffer, 1, kCode);
  uint32_t slot;
  uint64_t in;
  EXPECT_EQ(S().LocateChunk(missing * ChunkSize, &slot, &in), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(os_.Reports(), (std::vector<std::pair<uint32_t, int32_t>>{{7, kCode}}));
  EXPECT_EQ(S().SpareBuffer, -1);
  EXPECT_EQ(S().ChunkMap[missing], buffer);
  ExpectSound();

  // Reads and writes go on straight to the device meanwhile.
  EXPECT_TRUE(Holds(missing * ChunkSize, 4096, 100 + missing));
  Fill(missing * ChunkSize, 4096, 100 + missing);
  // The retry needs no write-back: it fills the empty slot.
  const uint64_t writes = Writes();
  ASSERT_EQ(S().LocateChunk(missing * ChunkSize, &slot, &in), STATUS_SUCCESS);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(S().SpareBuffer, buffer);
  ExpectAllIntact();
}

// Each of the first transfers of a run of misses fails in turn; the run goes
// on after the failure, and every chunk survives each time.
TEST_P(TransferFaultTest, AnySingleFailedTransferIsRecoverable) {
  FillAll();
  const ClCall kinds[] = {ClCall::kEnqueueWriteBuffer, ClCall::kEnqueueReadBuffer};
  for (ClCall kind : kinds) {
    for (uint64_t nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << " #" << nth);
      faults_->FailNth(kind, nth, kCode);
      int failures = 0;
      for (int32_t c = S().ChunkCount - 1; c >= 0; --c) {
        uint32_t slot;
        uint64_t in;
        if (S().LocateChunk(c * ChunkSize, &slot, &in) != STATUS_SUCCESS) ++failures;
        ASSERT_EQ(CheckChunkInvariants(S()), "");
      }
      EXPECT_EQ(failures, 1);
      ExpectAllIntact();
    }
  }
}

// A failed direct transfer, device copy or fill: answered as an error with
// the report for the way its bytes went, no chunk moves, nothing outside the
// piece's own target changes, and the retry succeeds.
TEST_P(TransferFaultTest, FailedDirectCommandsLoseNothingElse) {
  constexpr uint64_t C = ChunkSize;
  FillAll();
  std::vector<uint8_t> bytes(70000);
  PatternFill(bytes.data(), 0, bytes.size(), 7);
  enum Op { kWrite, kRead, kCopy, kFill };
  struct Case {
    const char* name;
    Op op;
    uint64_t source, target, count;
    ClCall fails;
    uint32_t report;
  } cases[] = {
      {"write to the device", kWrite, 0, 6 * C - 3000, 70000, ClCall::kEnqueueWriteBuffer, 6},
      {"read from the device", kRead, 5 * C - 3000, 0, 70000, ClCall::kEnqueueReadBuffer, 7},
      {"copy slot to device", kCopy, 2 * C - 500, 7 * C - 300, 70000, ClCall::kEnqueueWriteBuffer,
       6},
      {"copy device to slot", kCopy, 8 * C - 900, C - 40000, 70000, ClCall::kEnqueueReadBuffer, 7},
      {"copy device to device", kCopy, 5 * C + 100, 8 * C - 600, 70000, ClCall::kEnqueueCopyBuffer,
       6},
      {"fill on the device", kFill, 0, 6 * C - 100, 70000, ClCall::kEnqueueFillBuffer, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> map = S().ChunkMap;
    auto run = [&] {
      switch (c.op) {
        case kWrite:
          return S().StoreWrite(bytes.data(), c.target, c.count);
        case kRead:
          return S().StoreRead(c.source, bytes.data(), c.count);
        case kCopy:
          return S().StoreCopy(c.source, c.target, c.count);
        case kFill:
          return S().StoreFill(c.target, c.count);
      }
      return STATUS_SUCCESS;
    };
    faults_->FailNth(c.fails, 1, kCode);
    EXPECT_EQ(run(), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(os_.Reports().back(), (std::pair<uint32_t, int32_t>{c.report, kCode}));
    EXPECT_EQ(S().ChunkMap, map);
    ExpectSound();
    faults_->Clear();
    // A megabyte each side of the target (for a read: the source and that)
    // holds what it held.
    const uint64_t first = c.op == kRead ? c.source : c.target;
    const uint64_t lo = first - kMargin, hi = first + c.count + kMargin;
    if (c.op == kRead) {
      EXPECT_TRUE(IntactExcept(lo, hi, 0, 0));
    } else {
      EXPECT_TRUE(IntactExcept(lo, hi, c.target, c.target + c.count));
    }
    ASSERT_EQ(run(), STATUS_SUCCESS);
    Restore(first, c.count);  // each chunk its own pattern again
  }
  ExpectAllIntact();
}

INSTANTIATE_TEST_SUITE_P(Backends, TransferFaultTest,
                         testing::Values(Backend::kSim, Backend::kReal), BackendName);

}  // namespace
}  // namespace orbelune::test
