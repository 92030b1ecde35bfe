// The POSIX services: clocks, slot and host memory, pauses and the report
// mailbox.
#include "platform/posix/os_services_posix.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <time.h>

#include <cstring>
#include <iterator>
#include <thread>

#include "../support/host_block_steps.h"
#include "core/filetime.h"

namespace orbelune {
namespace {

TEST(PosixOsServicesTest, ClocksMoveForwardAndSleepWaits) {
  PosixOsServices os;
  const uint64_t before = os.TickCount64();
  os.Sleep(30);
  const uint64_t after = os.TickCount64();
  EXPECT_GE(after, before + 25);  // the coarse clock may lag by a tick
  // Milliseconds, not seconds: a pause of 30 s would show. The bound is far
  // above what a busy machine adds to a pause of 30 ms.
  EXPECT_LT(after, before + 20000);

  // The same date as time() read on either side.
  const time_t earliest = time(nullptr);
  int64_t seconds = 0, nanoseconds = 0;
  UnixFromFileTime(os.SystemTimeAsFileTime(), &seconds, &nanoseconds);
  const time_t latest = time(nullptr);
  // A second either way: time() reads the coarse clock, which lags a tick.
  EXPECT_GE(seconds, static_cast<int64_t>(earliest) - 1);
  EXPECT_LE(seconds, static_cast<int64_t>(latest) + 1);
  // File times tell apart requests a few milliseconds apart.
  const uint64_t stamp = os.SystemTimeAsFileTime();
  os.Sleep(2);
  EXPECT_GT(os.SystemTimeAsFileTime(), stamp);
}

TEST(PosixOsServicesTest, SlotsAreZeroFilledWithOrWithoutLargePages) {
  PosixOsServices os;
  EXPECT_TRUE(os.EnableLockMemoryPrivilege());
  for (bool large : {false, true}) {
    const size_t bytes = 32u << 20;
    auto* block = static_cast<uint8_t*>(os.AllocSlot(bytes, large));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0] | block[bytes / 2] | block[bytes - 1], 0);
    std::memset(block, 0xAB, bytes);  // writable throughout
    os.FreeSlot(block, bytes);
  }
}

// Whatever a host block stops holding goes back to the system at once.
TEST(PosixOsServicesTest, HostBlocksKeepTheirBytesAndGiveMemoryBack) {
  PosixOsServices os;
  void* block = test::WalkHostBlock(os, [&](uint8_t* bytes, size_t from, size_t to) {
    if (from == 24 * test::kStepMiB && to == 17 * test::kStepMiB) {
      // Shrunk inside its reservation: the pages past the new size are gone.
      EXPECT_LE(os.ResidentBytesIn(bytes, HostReservation(to)), to + 4096);
    }
  });
  // A freed mapping leaves the address space, and the process shrinks by it.
  const uint64_t before = os.ResidentBytes();
  os.FreeHost(block, test::kHostBlockSteps[std::size(test::kHostBlockSteps) - 1]);
  unsigned char state = 0;
  EXPECT_EQ(mincore(block, 4096, &state), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_GE(before - os.ResidentBytes(), 2 * test::kStepMiB);
}

TEST(PosixOsServicesTest, ReportsFromAnotherThreadAreDrainedInOrder) {
  PosixOsServices os;
  std::thread dispatch([&] {
    for (int i = 0; i < 300; ++i) os.PostStoreReport(i % 2 ? 7 : 6, -i);
  });
  dispatch.join();
  const auto reports = os.DrainReports();
  ASSERT_EQ(reports.size(), 256u);  // the oldest gave way
  EXPECT_EQ(reports.front(), std::make_pair(6u, -44));
  EXPECT_EQ(reports.back(), std::make_pair(7u, -299));
  EXPECT_TRUE(os.DrainReports().empty());
}

}  // namespace
}  // namespace orbelune
