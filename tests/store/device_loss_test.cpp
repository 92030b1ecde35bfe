// A device lost in the middle of a request, or whose memory is silently
// replaced: the store refuses rather than answers stale bytes, tells why,
// and serves again once the device is made again, with only the ranges
// whose bytes were on the device still refused until they are given back.
#include <functional>

#include "store_fixture.h"

namespace orbelune::test {
namespace {

constexpr uint64_t C = ChunkSize;

class DeviceLossTest : public StoreTest {
 protected:
  // A fresh store where file A sits in chunks 0-1 (cache slots since
  // set-up), file B in chunks 4-5 (device buffers); [2C, 4C) and [6C, 9C)
  // are free.
  void Restart() {
    store_.reset();
    cl_.reset();
    runtime_.reset();
    StoreTest::SetUp();
    uint64_t taken = 0;
    ASSERT_EQ(S().PlaceExtent(6 * C, nullptr, 0, &taken), STATUS_SUCCESS);
    S().ReleaseExtent(2 * C, 2 * C);
    Fill(0, 2 * C, 1);
    Fill(4 * C, 2 * C, 2);
  }
  // Either refused or the very bytes written: never anything else.
  void ExpectNoWrongBytes(uint64_t offset, uint64_t count, uint32_t seed) {
    std::vector<uint8_t> got(count), want(count);
    const NTSTATUS status = S().StoreRead(offset, got.data(), count);
    PatternFill(want.data(), offset, count, seed);
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(got, want) << "offset " << offset;
    }
  }
};

TEST_P(DeviceLossTest, LossIsToldRefusedAndRecoveredFrom) {
  std::vector<uint8_t> piece(4096);
  struct Case {
    const char* name;
    std::function<void(DeviceLossTest&, SimCl&)> lose;
    std::function<NTSTATUS(VramStore&, std::vector<uint8_t>&)> request;
    bool deviceGone;  // the runtime refuses until the device is restored
  };
  const Case cases[] = {
      {"lost during a read", [](auto&, SimCl& sim) { sim.LoseDevice(kClDeviceNotAvailable); },
       [](VramStore& s, auto& b) { return s.StoreRead(4 * C + 10, b.data(), b.size()); }, true},
      {"lost during a write", [](auto&, SimCl& sim) { sim.LoseDevice(kClInvalidCommandQueue); },
       [](VramStore& s, auto& b) { return s.StoreWrite(b.data(), 5 * C, b.size()); }, true},
      {"lost during a move", [](auto&, SimCl& sim) { sim.LoseDevice(kClInvalidContext); },
       [](VramStore& s, auto&) { return s.StoreCopy(4 * C, 6 * C, 2 * C); }, true},
      {"failing again and again", [](auto&, SimCl& sim) { sim.LoseDevice(kClOutOfHostMemory); },
       [](VramStore& s, auto& b) {
         NTSTATUS last = STATUS_SUCCESS;
         for (int i = 0; i < VramStore::kFailuresMeaningLoss; ++i) {
           EXPECT_FALSE(s.DeviceIsLost()) << "after " << i << " failures";
           last = s.StoreRead(5 * C, b.data(), b.size());
         }
         return last;
       },
       true},
      {"contents gone silently", [](auto&, SimCl& sim) { sim.LoseContents(); },
       [](VramStore& s, auto&) { return s.CheckDevice(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    ASSERT_EQ(S().CheckDevice(), STATUS_SUCCESS);
    os_.ClearReports();
    c.lose(*this, *sim_);
    EXPECT_EQ(c.request(S(), piece), STATUS_IO_DEVICE_ERROR);
    ASSERT_TRUE(S().DeviceIsLost());
    EXPECT_FALSE(S().LossReason().empty());
    EXPECT_EQ(os_.Reports().back().first, kReportDeviceLost);
    // While lost nothing is served, not even chunks still in host memory.
    ExpectNoWrongBytes(0, 2 * C, 1);
    ExpectNoWrongBytes(4 * C, 2 * C, 2);
    EXPECT_EQ(S().StoreWrite(piece.data(), 7 * C, piece.size()), STATUS_IO_DEVICE_ERROR);

    if (c.deviceGone) {
      EXPECT_FALSE(S().RecreateDevice());
      EXPECT_TRUE(S().DeviceIsLost());
      sim_->RestoreDevice();
    }
    ASSERT_TRUE(S().RecreateDevice());
    EXPECT_FALSE(S().DeviceIsLost());
    EXPECT_EQ(S().CheckDevice(), STATUS_SUCCESS);
    EXPECT_EQ(sim_->LiveBuffers(), static_cast<size_t>(kBuffers) + 1);
    // A kept its bytes in the slots; B's went with the device.
    EXPECT_TRUE(Holds(0, 2 * C, 1));
    EXPECT_FALSE(S().RangeLost(0, 2 * C));
    EXPECT_TRUE(S().RangeLost(4 * C, 2 * C));
    ExpectNoWrongBytes(4 * C, 2 * C, 2);
    // Free space is new space; B's range is too once given back.
    Fill(6 * C, 3 * C, 3);
    EXPECT_TRUE(Holds(6 * C, 3 * C, 3));
    S().ReleaseExtent(4 * C, 2 * C);
    EXPECT_FALSE(S().RangeLost(4 * C, 2 * C));
    Fill(4 * C, 2 * C, 4);
    EXPECT_TRUE(Holds(4 * C, 2 * C, 4));
    ExpectSound();
  }
}

INSTANTIATE_TEST_SUITE_P(Sim, DeviceLossTest, testing::Values(Backend::kSim), BackendName);

}  // namespace
}  // namespace orbelune::test
