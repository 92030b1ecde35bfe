/*
 * Turns byte counts into progress text and decides when to write it. Add accumulates the count and
 * paces the output by elapsed time or by tenths passed, while Line formats the text from its
 * arguments alone. Finish ends the output, after which Add is ignored.
 */
#include "image/progress.h"

#include <cstdio>
#include <utility>

namespace orbelune {

namespace {

std::string Bytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Stops at TiB, the last unit, so larger values just grow: 1536 gives "1.5 KiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string Duration(uint64_t seconds) {
  char text[32];
  // 3725 seconds gives "1:02:05", 65 gives "1:05".
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

}  // namespace

Progress::Progress(ProgressOutput& out, std::string label, uint64_t total)
    : out_(out), label_(std::move(label)), total_(total), start_(out.NowMs()) {}

std::string Progress::Line(uint64_t done, uint64_t total, uint64_t elapsedMs) {
  // The fraction is dropped, so 999 of 1000 shows 99%; an empty total counts as complete.
  const uint64_t percent = total == 0 ? 100 : done * 100.0 / total;
  std::string line = Bytes(done) + " of " + Bytes(total) + " (" + std::to_string(percent) + "%)";
  // Without elapsed time or bytes there is no usable rate to divide by.
  if (elapsedMs == 0 || done == 0) return line;
  const double rate = done * 1000.0 / elapsedMs;  // bytes a second
  // The time left at the rate so far, rounded up so it reaches 0:00 only at the end.
  const double left = done >= total ? 0 : (total - done) / rate;
  const uint64_t leftSeconds = static_cast<uint64_t>(left) + (left > static_cast<uint64_t>(left));
  return line + ", " + Bytes(rate) + "/s, " + Duration(leftSeconds) + " left";
}

void Progress::Add(uint64_t bytes) {
  if (finished_) return;
  done_ += bytes;
  // The clamp keeps the tenth below at 10 or less.
  if (done_ > total_) done_ = total_;
  const uint64_t now = out_.NowMs();
  const uint64_t elapsed = now - start_;
  if (elapsed < kQuietMs) return;
  if (out_.Terminal()) {
    // The update that reaches the total skips the rewrite limit.
    if (shown_ && now - lastWrite_ < kRewriteMs && done_ < total_) return;
    // \x1b[K clears what a longer earlier line left behind.
    out_.Write("\r" + label_ + ": " + Line(done_, total_, elapsed) + "\x1b[K");
    shown_ = true;
    lastWrite_ = now;
    return;
  }
  const int tenth = total_ == 0 ? 10 : static_cast<int>(done_ * 10 / total_);
  // A jump from tenth 2 to 5 writes one line.
  if (tenth <= tenth_) return;
  tenth_ = tenth;
  out_.Write(label_ + ": " + Line(done_, total_, elapsed) + "\n");
}

void Progress::Finish() {
  if (finished_) return;
  finished_ = true;
  // Only the terminal branch sets shown_, so logs get no escape codes.
  if (shown_) out_.Write("\r\x1b[K");
}

}  // namespace orbelune
