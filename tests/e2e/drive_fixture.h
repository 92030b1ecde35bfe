// A test suite on one drive of its own: the program mounted on a temporary
// directory before the suite's first test and stopped after its last.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "e2e/mounted_drive.h"

namespace orbelune::e2e {

class DriveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = MountedDrive::Unavailable();
    if (!skip_.empty()) return;
    drive_ = new MountedDrive;
    ASSERT_TRUE(drive_->Start({"--size", "256M"})) << drive_->Log();
  }
  static void TearDownTestSuite() {
    if (drive_ == nullptr) return;
    EXPECT_EQ(drive_->Stop(), 0) << drive_->Log();
    delete drive_;
    drive_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(drive_, nullptr);
  }
  std::string P(const std::string& name) { return drive_->Path(name); }
  // Free 4 KiB blocks once they reach `expected` (within a minute), or at once
  // without one: the kernel releases a closed file in the background, and
  // the move into the store happens then.
  uint64_t FreeBlocks(uint64_t expected = 0) {
    uint64_t free = 0;
    WaitUntil([&] {
      struct statvfs st {};
      if (statvfs(drive_->Dir().c_str(), &st) != 0) {
        free = 0;
        return true;
      }
      free = st.f_bfree;
      return expected == 0 || free == expected;
    });
    return free;
  }
  // A figure of `orbelune status --json` (this drive answers: its socket is
  // set in this process), or -1 when there is none.
  static int64_t StatusFigure(const std::string& name) {
    std::string out;
    if (FILE* p = popen(ORBELUNE_PROGRAM " status --json 2>/dev/null", "r")) {
      char buffer[4096];
      for (size_t n; (n = fread(buffer, 1, sizeof(buffer), p)) > 0;) out.append(buffer, n);
      pclose(p);
    }
    const std::string key = "\"" + name + "\":";
    const size_t at = out.find(key);
    if (at == std::string::npos || !isdigit(static_cast<unsigned char>(out[at + key.size()])))
      return -1;
    return std::stoll(out.substr(at + key.size()));
  }

  static inline MountedDrive* drive_ = nullptr;
  static inline std::string skip_;
};

}  // namespace orbelune::e2e
