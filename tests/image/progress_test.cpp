// The progress reporter on a fake clock: silence for quick work, a log line
// at each tenth, a throttled terminal line cleared at the end, and a rate and
// time left that agree with the clock.
#include "image/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_rig.h"

namespace orbelune::test {
namespace {

struct Recorder : ProgressOutput {
  explicit Recorder(bool terminal) : terminal(terminal) {}
  bool Terminal() const override { return terminal; }
  void Write(std::string_view text) override { writes.emplace_back(text); }
  uint64_t NowMs() override { return now; }
  bool terminal;
  uint64_t now = 1000;  // the clock need not start at 0
  std::vector<std::string> writes;
};

constexpr uint64_t kMiB = 1 << 20;

// Feeds total bytes in steps of step, the clock moving stepMs per step.
std::vector<std::string> Feed(bool terminal, uint64_t total, uint64_t step, uint64_t stepMs) {
  Recorder out(terminal);
  {
    Progress progress(out, "saving", total);
    for (uint64_t done = 0; done < total; done += step) {
      out.now += stepMs;
      progress.Add(step);
    }
  }
  return out.writes;
}

TEST(Progress, LineSaysDoneRateAndTimeLeft) {
  struct Case {
    uint64_t done, total, elapsedMs;
    const char* line;
  } cases[] = {
      {25 * kMiB, 100 * kMiB, 1000, "25.0 MiB of 100.0 MiB (25%), 25.0 MiB/s, 0:03 left"},
      {100 * kMiB, 100 * kMiB, 4000, "100.0 MiB of 100.0 MiB (100%), 25.0 MiB/s, 0:00 left"},
      // One byte short of done still has a second left, never 0:00.
      {100 * kMiB - 1, 100 * kMiB, 4000, "100.0 MiB of 100.0 MiB (99%), 25.0 MiB/s, 0:01 left"},
      {1024 * kMiB, 4096 * kMiB, 1000 * 1000, "1.0 GiB of 4.0 GiB (25%), 1.0 MiB/s, 50:00 left"},
      {kMiB, 4096 * kMiB, 1000, "1.0 MiB of 4.0 GiB (0%), 1.0 MiB/s, 1:08:15 left"},
      {0, 10, 1000, "0 B of 10 B (0%)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Progress::Line(c.done, c.total, c.elapsedMs), c.line) << c.line;
  }
}

TEST(Progress, QuickWorkWritesNothing) {
  // 100 MiB in 400 ms: under the quiet time on either output.
  EXPECT_TRUE(Feed(false, 100 * kMiB, kMiB, 4).empty());
  EXPECT_TRUE(Feed(true, 100 * kMiB, kMiB, 4).empty());
}

TEST(Progress, LogGetsALineAtEachTenth) {
  // 100 MiB at 1 MiB per 100 ms: 10 s, one line per tenth passed.
  const std::vector<std::string> lines = Feed(false, 100 * kMiB, kMiB, 100);
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string percent = "(" + std::to_string((i + 1) * 10) + "%)";
    EXPECT_NE(lines[i].find(percent), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].rfind("saving: ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].back(), '\n');
    EXPECT_EQ(lines[i].find('\r'), std::string::npos);
    EXPECT_NE(lines[i].find("10.0 MiB/s"), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[4].find("0:05 left"), std::string::npos) << lines[4];
  EXPECT_NE(lines[9].find("0:00 left"), std::string::npos) << lines[9];
}

TEST(Progress, TerminalLineIsRewrittenAtMostTenTimesASecondAndCleared) {
  // 100 MiB in 1 MiB steps of 20 ms: 2 s, of which 1.5 s past the quiet time.
  const std::vector<std::string> writes = Feed(true, 100 * kMiB, kMiB, 20);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_LE(writes.size(), 15u + 2);  // 1.5 s at 10 a second, the last step, the clearing
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    EXPECT_EQ(writes[i].rfind("\rsaving: ", 0), 0u) << writes[i];
    EXPECT_EQ(writes[i].find('\n'), std::string::npos);
  }
  EXPECT_NE(writes[writes.size() - 2].find("(100%)"), std::string::npos);
  EXPECT_EQ(writes.back(), "\r\x1b[K");
}

// A save and a load show their content bytes to the end; the clock moves
// 100 ms at each look, so every block is past the quiet time.
TEST(Progress, SaveAndLoadCountEveryContentByte) {
  struct Ticking : Recorder {
    Ticking() : Recorder(false) {}
    uint64_t NowMs() override { return now += 100; }
  };
  ImageRig rig(3);
  const uint64_t sizes[] = {3 * kMiB + 5, 0, 700};
  for (size_t i = 0; i < std::size(sizes); ++i)
    rig.AddFile(rig.Root(), u"f" + std::u16string(1, char16_t(u'0' + i)),
                std::vector<uint8_t>(sizes[i], uint8_t(i)));
  const std::string total = "of 3.0 MiB";

  Ticking saving;
  std::string error;
  ASSERT_TRUE(
      SaveDriveImage(rig.tree, rig.lock, rig.files, "/d.img", nullptr, &error, nullptr, &saving))
      << error;
  ASSERT_FALSE(saving.writes.empty());
  EXPECT_EQ(saving.writes.back().rfind("saving: 3.0 MiB " + total + " (100%)", 0), 0u)
      << saving.writes.back();

  rig.Clear();
  Ticking loading;
  ImageLoader loader(rig.tree);
  loader.ShowProgress(&loading);
  ASSERT_TRUE(BeginLoadingDriveImage(loader, rig.files, "/d.img", 0, &error)) << error;
  ASSERT_TRUE(FinishLoadingDriveImage(loader, "/d.img", nullptr, &error)) << error;
  ASSERT_FALSE(loading.writes.empty());
  EXPECT_EQ(loading.writes.back().rfind("loading: 3.0 MiB " + total + " (100%)", 0), 0u)
      << loading.writes.back();
}

}  // namespace
}  // namespace orbelune::test
