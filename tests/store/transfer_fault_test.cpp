// Failed device transfers: reported, answered as an error, and never the
// cause of a lost or torn chunk. Runs on both backends.
#include "store_fixture.h"

namespace orbelune::test {
namespace {

constexpr int32_t kCode = kClOutOfResources;

// Chunks 0..8 each get their own pattern; all of them must survive.
class TransferFaultTest : public StoreTest {
 protected:
  void FillAll() {
    for (int32_t c = 0; c < S().ChunkCount; ++c) Fill(c * ChunkSize, ChunkSize, 100 + c);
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
  uint8_t byte = 0;
  EXPECT_EQ(S().StoreRead(missing * ChunkSize, &byte, 1), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(S().ChunkMap, map);
  EXPECT_EQ(S().SpareBuffer, spare);
  EXPECT_EQ(Reads(), reads);  // no fetch was tried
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
  uint8_t byte = 0;
  EXPECT_EQ(S().StoreRead(missing * ChunkSize, &byte, 1), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(os_.Reports(), (std::vector<std::pair<uint32_t, int32_t>>{{7, kCode}}));
  EXPECT_EQ(S().SpareBuffer, -1);
  EXPECT_EQ(S().ChunkMap[missing], buffer);
  ExpectSound();

  // The retry needs no write-back: it fills the empty slot.
  const uint64_t writes = Writes();
  EXPECT_TRUE(Holds(missing * ChunkSize, 4096, 100 + missing));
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
        std::vector<uint8_t> head(4096);
        for (uint64_t i = 0; i < head.size(); ++i) head[i] = Pattern(c * ChunkSize + i, 100 + c);
        const NTSTATUS s = (c % 2) ? S().StoreWrite(head.data(), c * ChunkSize, head.size())
                                   : S().StoreRead(c * ChunkSize, head.data(), head.size());
        if (s != STATUS_SUCCESS) ++failures;
        ASSERT_EQ(CheckChunkInvariants(S()), "");
      }
      EXPECT_EQ(failures, 1);
      ExpectAllIntact();
    }
  }
}

TEST_P(TransferFaultTest, FailedDestinationLookupRestoresTheSourceStamp) {
  os_.Advance(5);
  faults_->FailNth(ClCall::kEnqueueReadBuffer, 1, kCode);
  EXPECT_EQ(S().StoreCopy(0, 5 * ChunkSize, 10), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(S().SlotStamp[0], static_cast<int64_t>(os_.Tick));
  ExpectSound();
}

INSTANTIATE_TEST_SUITE_P(Backends, TransferFaultTest,
                         testing::Values(Backend::kSim, Backend::kReal), BackendName);

}  // namespace
}  // namespace orbelune::test
