// Progress of long image work (a save or a load of many gigabytes): bytes
// done of a total, the rate and the time left. On a terminal one line is
// rewritten in place and cleared at the end; elsewhere (a log) a plain line
// is written as each tenth of the work is passed. Work over in less than
// kQuietMs writes nothing, so small images stay silent.
//
// Threads: one thread at a time calls Add and Finish; the object's state is
// that thread's. The output is called only from those calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orbelune {

// Where the text goes and the clock it is timed by; the program decides
// whether it is a terminal.
class ProgressOutput {
 public:
  virtual ~ProgressOutput() = default;
  virtual bool Terminal() const = 0;
  virtual void Write(std::string_view text) = 0;
  virtual uint64_t NowMs() = 0;  // milliseconds, never going back
};

class Progress {
 public:
  static constexpr uint64_t kQuietMs = 500;
  static constexpr uint64_t kRewriteMs = 100;  // at most 10 terminal rewrites a second

  Progress(ProgressOutput& out, std::string label, uint64_t total);
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Add(uint64_t bytes);
  // Clears the terminal line, if one was written. Later calls do nothing.
  void Finish();

  // "12.0 MiB of 100 MiB (12%), 40.0 MiB/s, 0:02 left", as both outputs say it.
  static std::string Line(uint64_t done, uint64_t total, uint64_t elapsedMs);

 private:
  ProgressOutput& out_;
  std::string label_;
  uint64_t total_;
  uint64_t start_;
  uint64_t done_ = 0;
  uint64_t lastWrite_ = 0;
  int tenth_ = 0;  // the last tenth a log line was written for
  bool shown_ = false;
  bool finished_ = false;
};

}  // namespace orbelune
