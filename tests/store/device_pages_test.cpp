// The count of device-buffer pages written: each page once, whatever writes
// it (a transfer, the target of a copy, a fill), never a read, and a released
// buffer's pages leave the count.
#include "store/device_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/sim/sim_cl.h"

namespace orbelune {
namespace {

// The meter stands in front of the simulated runtime, and every command below goes through it; a
// command given to sim directly would pass it by.
TEST(DevicePageMeter, CountsEachWrittenPageOnceWhileItsBufferLives) {
  SimCl sim{{SimPlatform{"Sim Platform", {SimDevice{}}}}};
  DevicePageMeter meter(sim);
  ClPlatform platform = nullptr;
  ClDevice device = nullptr;
  ASSERT_EQ(meter.GetPlatformIDs(1, &platform, nullptr), kClSuccess);
  ASSERT_EQ(meter.GetDeviceIDs(platform, kClDeviceTypeAll, 1, &device, nullptr), kClSuccess);
  int32_t err = kClSuccess;
  ClContext context = meter.CreateContext(device, &err);
  ClQueue queue = meter.CreateCommandQueue(context, device, 0, &err);
  constexpr size_t kBuffer = 1 << 20;
  ClBuffer a = meter.CreateBuffer(context, kClMemReadWrite, kBuffer, &err);
  ClBuffer b = meter.CreateBuffer(context, kClMemReadWrite, kBuffer, &err);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  const std::vector<uint8_t> bytes(3 * 4096, 7);
  std::vector<uint8_t> back(bytes.size());
  const uint8_t zero = 0;
  // Counts carry over from step to step, so the order matters. Bytes 4095 and 4096 lie in pages 0
  // and 1 of a, and page 0 is counted already: 2. The fill of 12288 bytes at 8192 adds pages 2 to
  // 4: 5. The copy adds page 1 of b: 6. The release of a takes its five pages away and leaves the
  // one of b.
  struct Step {
    const char* what;
    std::function<int32_t()> command;
    uint64_t pages;  // the count after it
  } steps[] = {
      {"one byte", [&] { return meter.EnqueueWriteBuffer(queue, a, 10, 1, bytes.data()); }, 1},
      {"across a page edge",
       [&] { return meter.EnqueueWriteBuffer(queue, a, 4095, 2, bytes.data()); }, 2},
      {"a read", [&] { return meter.EnqueueReadBuffer(queue, b, 0, back.size(), back.data()); }, 2},
      {"a fill", [&] { return meter.EnqueueFillBuffer(queue, a, &zero, 1, 8192, 3 * 4096); }, 5},
      {"a copy's target, not its source",
       [&] { return meter.EnqueueCopyBuffer(queue, a, b, 0, 4096, 4096); }, 6},
      {"the same pages again",
       [&] { return meter.EnqueueWriteBuffer(queue, a, 0, bytes.size(), bytes.data()); }, 6},
      {"a's release", [&] { return meter.ReleaseMemObject(a); }, 1},
  };
  // The table only holds the commands; they run here, one by one, with the count checked after
  // each.
  for (const Step& step : steps) {
    EXPECT_EQ(step.command(), kClSuccess) << step.what;
    EXPECT_EQ(meter.WrittenBytes(), step.pages * DevicePageMeter::kPageBytes) << step.what;
  }
  // a went in the last step, so b holds the one page still counted.
  meter.ReleaseMemObject(b);
  meter.ReleaseCommandQueue(queue);
  meter.ReleaseContext(context);
  EXPECT_EQ(meter.WrittenBytes(), 0u);
}

}  // namespace
}  // namespace orbelune
