// A write held still inside its byte source while other requests come: a
// write inside a file lets every request on other files go on, while what
// must wait for it (requests on its own file, everything beside a write
// that grows its file) waits, and every byte ends as written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/pattern.h"
#include "../adapter_rig.h"

namespace orbelune::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint64_t kStoreFile = 2 << 20;  // goes to the store at close
constexpr uint64_t kHostFile = 4096;      // stays in host memory
constexpr uint32_t kPiece = 64 << 10;
constexpr int64_t kAt = 8192;
constexpr NTSTATUS kNotYet = STATUS_INTERNAL_ERROR;  // no answer yet

// A byte source that stops in its first Take until let go, and says when
// it got there.
class StalledSource {
 public:
  explicit StalledSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  ORBELUNE_BYTE_SOURCE Source() { return {this, &StalledSource::Take}; }
  void WaitEntered() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static int ORBELUNE_API Take(void* context, void* to, uint64_t n) {
    auto* self = static_cast<StalledSource*>(context);
    std::unique_lock<std::mutex> hold(self->lock_);
    self->entered_ = true;
    self->changed_.notify_all();
    self->changed_.wait(hold, [&] { return self->released_; });
    if (self->taken_ + n > self->bytes_.size()) return 1;
    std::memcpy(to, self->bytes_.data() + self->taken_, n);
    self->taken_ += n;
    return 0;
  }

  Bytes bytes_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  uint64_t taken_ = 0;
};

// On a device of its own (slots and device commands) and on mapped buffers
// (the source writes straight into the store's memory).
class ParallelWrites : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    rig.MakeFile(u"\\a", Pattern(1, kStoreFile));
    rig.MakeFile(u"\\b", Pattern(2, kStoreFile));
    rig.MakeFile(u"\\s", Pattern(3, kHostFile));
    ASSERT_EQ(rig.Item(u"\\a")->Kind, fkVram);
    ASSERT_EQ(rig.Item(u"\\b")->Kind, fkVram);
    ASSERT_EQ(rig.Item(u"\\s")->Kind, fkRam);
  }

  // Starts a write of `bytes` at `at` into `path` whose source stops until
  // Release; returns once the write is inside the source, holding whatever
  // locks it holds.
  void StartStalledWrite(std::u16string path, int64_t at, StalledSource* source) {
    writer_ = std::thread([this, path, at, source] {
      SimDriver driver(Operations(), GlobalContextFor(rig.volume));
      SimDriver::Handle h = driver.Open(path);
      ORBELUNE_BYTE_SOURCE from = source->Source();
      uint32_t done = 0;
      writeStatus_ = WriteFileFrom(path.c_str(), &from, kPiece, &done, at, &driver.Info(h));
      driver.Close(h);
    });
    source->WaitEntered();
  }

  // Requests on the handles of `other`, opened before the write began (an open
  // changes the handle counts, so it waits for every request), on a thread
  // of their own.
  void Start(std::function<void()> requests) {
    other_ = std::thread([this, requests] {
      requests();
      std::lock_guard<std::mutex> hold(lock_);
      finished_ = true;
      changed_.notify_all();
    });
  }
  // Whether the request finished within `patience`. A wait that runs out
  // proves nothing on a busy machine, so only a finish is taken as a fact.
  bool FinishedWithin(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, patience, [&] { return finished_; });
  }
  void Join(StalledSource* source) {
    source->Release();
    writer_.join();
    other_.join();
    EXPECT_EQ(writeStatus_.load(), STATUS_SUCCESS);
  }

  static Bytes Spliced(Bytes into, int64_t at, const Bytes& piece) {
    const size_t end = static_cast<size_t>(at) + piece.size();
    if (into.size() < end) into.resize(end);
    std::copy(piece.begin(), piece.end(), into.begin() + at);
    return into;
  }

  VolumeRig rig{3, GetParam()};
  SimDriver other{Operations(), GlobalContextFor(rig.volume)};
  std::thread writer_, other_;
  std::atomic<NTSTATUS> writeStatus_{kNotYet};
  std::mutex lock_;
  std::condition_variable changed_;
  bool finished_ = false;  // under lock_
};

NTSTATUS ReadAt(SimDriver& driver, SimDriver::Handle h, int64_t at, Bytes* bytes) {
  uint32_t done = 0;
  const NTSTATUS s = driver.Read(h, bytes->data(), static_cast<uint32_t>(bytes->size()), at, &done);
  return s == STATUS_SUCCESS && done != bytes->size() ? STATUS_END_OF_FILE : s;
}

NTSTATUS WriteAt(SimDriver& driver, SimDriver::Handle h, int64_t at, const Bytes& bytes) {
  uint32_t done = 0;
  return driver.Write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), at, &done);
}

TEST_P(ParallelWrites, AWriteInsideAFileHoldsUpOnlyThatFile) {
  const SimDriver::Handle a = other.Open(u"\\a"), b = other.Open(u"\\b"), s = other.Open(u"\\s");
  StalledSource source(Pattern(10, kPiece));
  StartStalledWrite(u"\\a", kAt, &source);
  Bytes readB(kPiece);
  NTSTATUS statuses[4] = {};
  Start([&] {
    statuses[0] = ReadAt(other, b, kAt, &readB);
    statuses[1] = WriteAt(other, b, kAt, Pattern(11, kPiece));
    statuses[2] = WriteAt(other, s, 16, Pattern(12, 100));
    BY_HANDLE_FILE_INFORMATION info{};
    statuses[3] = other.GetInfo(a, &info);
  });
  // Generous: the requests need no more than a few milliseconds.
  EXPECT_TRUE(FinishedWithin(120s)) << "requests on other files waited for the write";
  Join(&source);
  for (NTSTATUS s : statuses) EXPECT_EQ(s, STATUS_SUCCESS);
  const Bytes before = Pattern(2, kStoreFile);
  EXPECT_EQ(readB, Bytes(before.begin() + kAt, before.begin() + kAt + kPiece));
  EXPECT_EQ(rig.ReadFileAt(u"\\a"), Spliced(Pattern(1, kStoreFile), kAt, Pattern(10, kPiece)));
  EXPECT_EQ(rig.ReadFileAt(u"\\b"), Spliced(Pattern(2, kStoreFile), kAt, Pattern(11, kPiece)));
  EXPECT_EQ(rig.ReadFileAt(u"\\s"), Spliced(Pattern(3, kHostFile), 16, Pattern(12, 100)));
}

// Each row: where the held write goes, and a request that must wait for it.
struct MustWait {
  const char* what;
  bool grows;  // the held write goes into \a at its end, else inside it
  bool read;   // else an overwrite
  const char16_t* path;
};

TEST_P(ParallelWrites, WhatMustWaitWaits) {
  const MustWait rows[] = {
      {"a read of the file being written", false, true, u"\\a"},
      {"an overwrite of the file being written", false, false, u"\\a"},
      {"a read beside a growing write", true, true, u"\\b"},
      {"an overwrite beside a growing write", true, false, u"\\b"},
  };
  for (const MustWait& row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes beforeA = rig.ReadFileAt(u"\\a");
    const Bytes beforeB = rig.ReadFileAt(u"\\b");
    const Bytes written = Pattern(20, kPiece);
    const Bytes second = Pattern(21, kPiece);
    const int64_t writeAt = row.grows ? static_cast<int64_t>(beforeA.size()) : kAt;
    StalledSource source(written);
    finished_ = false;
    const SimDriver::Handle h = other.Open(row.path);
    StartStalledWrite(u"\\a", writeAt, &source);
    Bytes read(kPiece);
    NTSTATUS status = kNotYet;
    Start(
        [&] { status = row.read ? ReadAt(other, h, kAt, &read) : WriteAt(other, h, kAt, second); });
    // A chance to overtake the write; a correct drive never takes it.
    EXPECT_FALSE(FinishedWithin(50ms));
    Join(&source);
    other.Close(h);
    EXPECT_EQ(status, STATUS_SUCCESS);
    Bytes a = Spliced(beforeA, writeAt, written);
    const bool same = std::u16string_view(row.path) == u"\\a";
    if (row.read) {
      // It waited, so it read what the write left.
      const Bytes& of = same ? a : beforeB;
      EXPECT_EQ(read, Bytes(of.begin() + kAt, of.begin() + kAt + kPiece));
    } else if (same) {
      a = Spliced(a, kAt, second);
    }
    EXPECT_EQ(rig.ReadFileAt(u"\\a"), a);
    if (!same) {
      EXPECT_EQ(rig.ReadFileAt(u"\\b"), row.read ? beforeB : Spliced(beforeB, kAt, second));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, ParallelWrites, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Mapped" : "Slots";
                         });

}  // namespace
}  // namespace orbelune::test
