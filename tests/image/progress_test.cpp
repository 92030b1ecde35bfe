// The progress reporter on a fake clock: silence for quick work, a log line
// at each tenth, a throttled terminal line cleared at the end, and a rate and
// time left that agree with the clock.
#include "image/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbelune::test {
namespace {

struct Recorder : ProgressOutput {
  explicit Recorder(bool terminal) : terminal(terminal) {}
  bool Terminal() const override { return terminal; }
  void Write(std::string_view text) override { writes.emplace_back(text); }
  bool terminal;
  std::vector<std::string> writes;
};

constexpr uint64_t kMiB = 1 << 20;

// Feeds total bytes in steps of step, the clock moving stepMs per step.
std::vector<std::string> Feed(bool terminal, uint64_t total, uint64_t step, uint64_t stepMs) {
  Recorder out(terminal);
  uint64_t now = 1000;  // the clock need not start at 0
  {
    Progress progress(out, "saving", total, [&] { return now; });
    for (uint64_t done = 0; done < total; done += step) {
      now += stepMs;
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

}  // namespace
}  // namespace orbelune::test
