// Randomized runs against simple models, on every backend: a flat byte array
// for the store's content, a set of owned ranges for the extents. Reads,
// writes, copies and fills meet chunks in slots and on the device (lookups
// bring random chunks in between); faults are injected on every kind of
// device command (with mapped buffers none is sent, so none fails); after
// every step the chunk invariants hold, every byte is free exactly once or
// owned exactly once, and content survives.
#include <algorithm>
#include <map>
#include <random>

#include "store_fixture.h"

namespace orbelune::test {
namespace {

constexpr int32_t kCode = -6;  // CL_OUT_OF_HOST_MEMORY: a transient failure, not a lost device

class RandomModelTest : public StoreTest {
 protected:
  uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }
  int Steps() const { return IsSim(GetParam()) ? 400 : 150; }
  // The failures a run must have met: some, unless no command was sent.
  uint64_t MinimumFailures(uint64_t some) const { return IsMapped(GetParam()) ? 0 : some; }

  static constexpr ClCall kCommands[] = {ClCall::kEnqueueWriteBuffer, ClCall::kEnqueueReadBuffer,
                                         ClCall::kEnqueueCopyBuffer, ClCall::kEnqueueFillBuffer};

  // Sometimes arms one failure among the next few device commands of a kind
  // the operation can use (the first `kinds` of kCommands, or only fills).
  bool MaybeArmFault(int percent = 20, uint64_t kinds = 3) {
    if (!Chance(percent)) return false;
    const ClCall call = kinds == 0 ? ClCall::kEnqueueFillBuffer : kCommands[Below(kinds)];
    faults_->FailNth(call, 1 + Below(2), kCode);
    return true;
  }

  uint64_t InjectedFailures() const {
    uint64_t failed = 0;
    for (ClCall call : kCommands) failed += faults_->Failed(call);
    return failed;
  }

  std::mt19937_64 rng_{20261215};
};

TEST_P(RandomModelTest, ContentSurvivesWritesCopiesFillsAndFaults) {
  const uint64_t cap = S().Capacity();
  std::vector<uint8_t> model(cap, 0);
  Fill(0, cap, 1, &model);
  std::vector<uint8_t> bytes;
  auto range = [&](uint64_t maxLength) {
    uint64_t length = 1 + Below(Chance(5) ? ChunkSize + 2 : maxLength);
    uint64_t offset =
        Chance(50) ? (1 + Below(S().ChunkCount - 1)) * ChunkSize - Below(4096) : Below(cap);
    length = std::min(length, cap - offset);
    return std::pair(offset, length);
  };

  for (int step = 0; step < Steps(); ++step) {
    SCOPED_TRACE(step);
    const int op = static_cast<int>(Below(5));
    auto [offset, length] = range(131072);
    // Copies overlap only downwards, as the store allows, and only when no
    // fault is armed: a retried overlapping copy would read moved bytes.
    uint64_t destination = Below(cap - length + 1);
    const bool overlaps = destination < offset + length && offset < destination + length;
    if (op == 2 && overlaps && destination > offset) continue;
    if (!(op == 2 && overlaps)) MaybeArmFault(20, op == 2 ? 3 : op == 3 ? 0 : 2);
    NTSTATUS s;
    if (op == 0) {  // write
      bytes.resize(length);
      PatternFill(bytes.data(), offset, length, 100 + step);
      s = S().StoreWrite(bytes.data(), offset, length);
      if (s != STATUS_SUCCESS) {
        faults_->Clear();
        s = S().StoreWrite(bytes.data(), offset, length);
      }
      std::copy(bytes.begin(), bytes.end(), model.begin() + offset);
    } else if (op == 1) {  // read
      bytes.resize(length);
      s = S().StoreRead(offset, bytes.data(), length);
      if (s != STATUS_SUCCESS) {
        faults_->Clear();
        s = S().StoreRead(offset, bytes.data(), length);
      }
      ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), model.begin() + offset));
    } else if (op == 2) {  // copy
      s = S().StoreCopy(offset, destination, length);
      if (s != STATUS_SUCCESS) {
        faults_->Clear();
        s = S().StoreCopy(offset, destination, length);
      }
      std::copy(model.begin() + offset, model.begin() + offset + length,
                model.begin() + destination);
    } else if (op == 3) {  // fill
      s = S().StoreFill(offset, length);
      if (s != STATUS_SUCCESS) {
        faults_->Clear();
        s = S().StoreFill(offset, length);
      }
      std::fill(model.begin() + offset, model.begin() + offset + length, 0);
    } else {  // a chunk into a slot, whatever it has earned
      uint32_t slot;
      uint64_t in;
      s = S().LocateChunk(offset, &slot, &in);
      if (s != STATUS_SUCCESS) {
        faults_->Clear();
        s = S().LocateChunk(offset, &slot, &in);
      }
    }
    ASSERT_EQ(s, STATUS_SUCCESS);
    faults_->Clear();
    ASSERT_EQ(CheckChunkInvariants(S()), "");
    if (step % 100 == 99) {
      bytes.resize(cap);
      ASSERT_EQ(S().StoreRead(0, bytes.data(), cap), STATUS_SUCCESS);
      ASSERT_TRUE(bytes == model);
    }
  }
  bytes.resize(cap);
  ASSERT_EQ(S().StoreRead(0, bytes.data(), cap), STATUS_SUCCESS);
  EXPECT_TRUE(bytes == model);
  EXPECT_GE(InjectedFailures(), MinimumFailures(static_cast<uint64_t>(Steps() / 50) + 1));
  if (IsMapped(GetParam())) {
    EXPECT_EQ(Commands(), 0u);
  }
}

// Files own extents; each file's bytes are a pattern of its own.
TEST_P(RandomModelTest, ExtentsTileTheStoreAndFilesKeepTheirBytes) {
  struct File {
    uint64_t data, allocated, size;
    uint32_t seed;
  };
  std::map<int, File> files;
  int nextId = 0;
  const uint64_t cap = S().Capacity();
  std::vector<uint8_t> bytes;
  auto round = [](uint64_t n) { return (n + 4095) & ~uint64_t{4095}; };
  auto writeTail = [&](const File& f, uint64_t from) {
    bytes.resize(f.size - from);
    PatternFill(bytes.data(), from, bytes.size(), f.seed);
    ASSERT_EQ(S().StoreWrite(bytes.data(), f.data + from, bytes.size()), STATUS_SUCCESS);
  };
  auto holds = [&](const File& f) {
    bytes.resize(2 * f.size);
    EXPECT_EQ(S().StoreRead(f.data, bytes.data(), f.size), STATUS_SUCCESS);
    PatternFill(bytes.data() + f.size, 0, f.size, f.seed);
    return std::equal(bytes.begin(), bytes.begin() + f.size, bytes.begin() + f.size);
  };
  auto tiles = [&]() -> std::string {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const FreeExtent& free : S().FreeExtents()) ranges.emplace_back(free.Start, free.Length);
    for (auto& [id, f] : files)
      if (f.allocated) ranges.emplace_back(f.data, f.allocated);
    std::sort(ranges.begin(), ranges.end());
    uint64_t at = 0;
    for (auto [start, length] : ranges) {
      if (start != at) return "gap or overlap at " + std::to_string(at);
      at += length;
    }
    return at == cap ? "" : "ends at " + std::to_string(at);
  };
  auto newSize = [&] { return 1 + Below(Chance(10) ? 48 << 20 : 4 << 20); };

  int full = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    // Weighted towards creation and growth so that the store fills up.
    static constexpr int kOps[] = {0, 0, 0, 1, 1, 2, 3, 4};
    const int op = files.empty() ? 0 : kOps[Below(8)];
    auto it = files.begin();
    if (!files.empty()) std::advance(it, Below(files.size()));
    if (op == 0) {  // a new file enters the store
      File f{0, 0, newSize(), static_cast<uint32_t>(step)};
      f.allocated = round(f.size);
      if (S().PlaceExtent(f.allocated, nullptr, 0, &f.data) == STATUS_DISK_FULL) {
        ++full;
        continue;
      }
      writeTail(f, 0);
      files[nextId++] = f;
    } else if (op == 1) {  // grow in place or move
      File& f = it->second;
      const uint64_t size = f.size + newSize();
      const uint64_t allocated = round(size);
      if (!S().GrowInPlace(f.data, f.allocated, allocated)) {
        const bool armed = MaybeArmFault(70);
        const File before = f;
        NTSTATUS s = S().RelocateExtent(&f.data, f.size, &f.allocated, allocated);
        if (s == STATUS_IO_DEVICE_ERROR) {
          ASSERT_TRUE(armed);
          ASSERT_EQ(f.data, before.data);
          ASSERT_EQ(f.allocated, before.allocated);
          ASSERT_EQ(tiles(), "");
          faults_->Clear();
          s = S().RelocateExtent(&f.data, f.size, &f.allocated, allocated);
        }
        faults_->Clear();
        if (s == STATUS_DISK_FULL) {
          ++full;
          ASSERT_EQ(f.data, before.data);
          continue;
        }
        ASSERT_EQ(s, STATUS_SUCCESS);
      } else {
        f.allocated = allocated;
      }
      const uint64_t from = f.size;
      f.size = size;
      writeTail(f, from);
    } else if (op == 2) {  // shrink
      File& f = it->second;
      f.size = Below(f.size + 1);
      const uint64_t allocated = round(f.size);
      if (allocated < f.allocated) S().ShrinkInPlace(f.data, f.allocated, allocated);
      f.allocated = allocated;
    } else if (op == 3) {  // released
      S().ReleaseExtent(it->second.data, it->second.allocated);
      files.erase(it);
    } else {
      ASSERT_TRUE(holds(it->second));
    }
    ASSERT_EQ(tiles(), "");
    ASSERT_EQ(CheckFreeList(S()), "");
    ASSERT_EQ(CheckChunkInvariants(S()), "");
  }
  for (auto& [id, f] : files) EXPECT_TRUE(holds(f)) << "file " << id;
  EXPECT_GT(full, 0);  // the run did meet a full store
  EXPECT_GE(InjectedFailures(), MinimumFailures(1));
}

INSTANTIATE_TEST_SUITE_P(Backends, RandomModelTest,
                         testing::Values(Backend::kSim, Backend::kReal, Backend::kSimMapped,
                                         Backend::kRealMapped),
                         BackendName);

}  // namespace
}  // namespace orbelune::test
