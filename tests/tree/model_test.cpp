// Long random sequences of writes (some far past the end), end-of-file and
// allocation changes, closes, overwrites, deletions with and without open
// handles, and injected faults, over many files on a small store, checked
// after every step against a plain model: the store is covered exactly once,
// every file reads back the bytes the model holds (zeros wherever it grew
// without a write, whatever its storage held before), and Kind, Size and
// Allocated follow the sizing rules. Runs on the simulated runtime and, with
// fewer steps, on the system's OpenCL runtime.
//
// ORBELUNE_MODEL_STEPS and ORBELUNE_MODEL_SEEDS make the run longer.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "tree_fixture.h"

namespace orbelune::test {
namespace {

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

struct ModelFile {
  std::vector<uint8_t> bytes;  // the file's content as the model knows it
  int handles = 0;
  bool unlinked = false;
};

class Model {
 public:
  Model(uint64_t seed, bool realRuntime)
      : rig_(3, realRuntime), rng_(seed), pool_(Pattern(seed, kPool)) {
    sub_ = rig_.Add(rig_.Root(), u"sub", fkDirectory);
    // Chunks 0 and 1, where the first files go, out to the device.
    if (Ready()) {
      for (uint64_t chunk : {4, 5}) Locate(chunk * ChunkSize);
    }
  }
  bool Ready() const { return rig_.Ready(); }

  std::map<std::string, uint64_t> stats;  // how often each path was taken

  void Run(uint64_t steps) {
    for (step_ = 0; step_ < steps && !::testing::Test::HasFatalFailure(); ++step_) {
      Step();
      Check();
    }
    for (ClCall call : kCommands) stats["injected faults"] += rig_.cl.Faults().Failed(call);
  }

 private:
  static constexpr size_t kPool = 1 << 20;
  static constexpr ClCall kCommands[] = {ClCall::kEnqueueReadBuffer, ClCall::kEnqueueWriteBuffer,
                                         ClCall::kEnqueueCopyBuffer, ClCall::kEnqueueFillBuffer};
  static constexpr size_t kMaxFiles = 24;

  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }

  // Fresh content: a slice of the random pool, repeated as needed.
  std::vector<uint8_t> Content(size_t n) {
    std::vector<uint8_t> out(n);
    size_t from = Below(kPool);
    for (size_t done = 0; done < n;) {
      const size_t piece = std::min(n - done, kPool - from);
      std::copy_n(pool_.begin() + static_cast<ptrdiff_t>(from), piece, out.begin() + done);
      done += piece;
      from = 0;
    }
    return out;
  }

  // Mostly small, sometimes past the host-block limit of writes.
  uint64_t Length() {
    const uint64_t r = Below(100);
    if (r < 70) return Below(20000);
    if (r < 99) return Below(600000);
    return ChunkSize - 8192 + Below(16 * 1048576);
  }

  // By creation order, not by address, so that a seed replays the same run.
  tfileitem* Pick() { return order_.empty() ? nullptr : order_[Below(order_.size())]; }

  void Erase(tfileitem* item) {
    files_.erase(item);
    order_.erase(std::find(order_.begin(), order_.end(), item));
  }

  void Step() {
    const uint64_t op = Below(100);
    tfileitem* item = Pick();
    if (item == nullptr || op < 10) return Create();
    if (op < 40) return Write(item);
    if (op < 55) return Resize(item, /*endOfFile=*/true);
    if (op < 65) return Resize(item, /*endOfFile=*/false);
    if (op < 73) return Close(item);
    if (op < 77) return Overwrite(item);
    if (op < 83) return Open(item);
    if (op < 90) return Release(item);
    if (op < 96) return Unlink(item);
    if (op < 98) return Locate(Below(rig_.store.Capacity()));
    return DropSubdirectory();
  }

  // Some chunk into a slot, so that files meet slots and the device alike.
  void Locate(uint64_t offset) {
    uint32_t slot;
    uint64_t in;
    EXPECT_EQ(rig_.store.LocateChunk(offset, &slot, &in), STATUS_SUCCESS);
  }

  void Create() {
    if (files_.size() >= kMaxFiles) return;
    tfileitem* dir = Chance(50) ? rig_.Root() : sub_;
    const std::string digits = std::to_string(next_++);
    std::u16string name = u"f";
    name.append(digits.begin(), digits.end());
    tfileitem* item = rig_.Add(dir, name);
    files_[item] = ModelFile{};
    order_.push_back(item);
    if (Chance(30)) Open(item);
  }

  // Arms at most one fault for the next tree operation.
  void ArmFault() {
    const uint64_t r = Below(100);
    if (r < 5) rig_.os.HostAllocsToRefuse = 1;
    // The next device command fails, whatever its kind.
    if (r >= 5 && r < 25) {
      for (ClCall call : kCommands) rig_.cl.Faults().FailNth(call, 1, kClOutOfHostMemory);
    }
  }
  void Disarm() {
    rig_.os.HostAllocsToRefuse = 0;
    rig_.cl.Faults().Clear();
  }

  // ResizeContent with the model's expectation of the sizing rules.
  NTSTATUS ResizeChecked(tfileitem* item, uint64_t n, uint64_t limit) {
    const tfileitem before = *item;
    const uint64_t size = static_cast<uint64_t>(before.Size);
    ArmFault();
    const bool reallocMayFail = rig_.os.HostAllocsToRefuse > 0;
    const NTSTATUS status = rig_.tree.ResizeContent(item, n, limit);
    Disarm();
    SCOPED_TRACE(Trace("resize to " + std::to_string(n) + " limit " + std::to_string(limit)));
    const auto unchanged = [&] {
      EXPECT_EQ(item->Kind, before.Kind);
      EXPECT_EQ(item->Data, before.Data);
      EXPECT_EQ(item->Size, before.Size);
      EXPECT_EQ(item->Allocated, before.Allocated);
    };
    if (n < size) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_EQ(static_cast<uint64_t>(item->Size), n);
      if (n == 0) {
        EXPECT_EQ(item->Kind, fkEmpty);
        EXPECT_EQ(item->Allocated, 0u);
      } else if (before.Kind == fkRam) {
        EXPECT_EQ(item->Kind, fkRam);
        if (!reallocMayFail) {
          EXPECT_EQ(item->Allocated, n);
        }
      } else {
        EXPECT_EQ(item->Kind, fkVram);
        EXPECT_EQ(item->Data, before.Data);
        EXPECT_EQ(item->Allocated, std::min(before.Allocated, RoundToGranule(n)));
      }
    } else if (n <= before.Allocated) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      unchanged();
    } else if (status != STATUS_SUCCESS) {
      EXPECT_TRUE(status == STATUS_DISK_FULL || status == STATUS_INSUFFICIENT_RESOURCES ||
                  status == STATUS_IO_DEVICE_ERROR)
          << std::hex << status;
      unchanged();
    } else if (before.Kind != fkVram && n <= limit) {
      EXPECT_EQ(item->Kind, fkRam);
      EXPECT_EQ(item->Allocated, n);
    } else {
      EXPECT_EQ(item->Kind, fkVram);
      EXPECT_EQ(item->Allocated, RoundToGranule(n));
      if (before.Kind == fkRam) ++stats["migrated on growth"];
      if (before.Kind == fkVram && item->Data != before.Data) ++stats["relocated"];
    }
    if (status == STATUS_DISK_FULL) ++stats["disk full"];
    if (status == STATUS_INSUFFICIENT_RESOURCES) ++stats["no host memory"];
    if (status == STATUS_IO_DEVICE_ERROR) ++stats["device error"];
    return status;
  }

  // Mostly inside or at the end; sometimes past it, leaving a gap of zeros.
  void Write(tfileitem* item) {
    ModelFile& file = files_[item];
    const uint64_t size = file.bytes.size();
    const uint64_t offset = Chance(80) ? Below(size + 1) : size + Length();
    const std::vector<uint8_t> data = Content(Length());
    const uint64_t end = offset + data.size();
    if (end > size) {
      if (ResizeChecked(item, end, ChunkSize) != STATUS_SUCCESS) return;
      FileTree::SetSize(item, end);
    }
    ArmFault();
    const NTSTATUS status = PutBytes(rig_.tree, item, offset, data);
    Disarm();
    if (status != STATUS_SUCCESS) {
      // A failed write leaves its own range undefined: write it again.
      ++stats["failed write"];
      ASSERT_EQ(status, STATUS_IO_DEVICE_ERROR);
      ASSERT_EQ(PutBytes(rig_.tree, item, offset, data), STATUS_SUCCESS);
    }
    file.bytes.resize(std::max(size, end), 0);
    std::copy(data.begin(), data.end(), file.bytes.begin() + static_cast<ptrdiff_t>(offset));
    if (offset > size) ++stats["write past the end"];
  }

  void Resize(tfileitem* item, bool endOfFile) {
    ModelFile& file = files_[item];
    const uint64_t size = file.bytes.size();
    uint64_t n = Chance(40) ? Below(size + 1) : Chance(90) ? size + Below(30000) : Length() * 2;
    if (Chance(2)) n = rig_.store.Capacity() + Below(1 << 20);  // never fits
    if (ResizeChecked(item, n, SmallFileLimit) != STATUS_SUCCESS) return;
    if (n < size) {
      file.bytes.resize(n);
    } else if (endOfFile && n > size) {
      FileTree::SetSize(item, n);  // the new bytes read as zeros
      file.bytes.resize(n, 0);
    }
  }

  void Close(tfileitem* item) {
    const tfileitem before = *item;
    ArmFault();
    rig_.tree.MigrateOnClose(item);
    Disarm();
    SCOPED_TRACE(Trace("close"));
    const bool moves = before.Kind == fkRam && before.Size > static_cast<int64_t>(SmallFileLimit) &&
                       !files_[item].unlinked;
    if (item->Kind == fkVram && before.Kind == fkRam) {
      EXPECT_TRUE(moves);
      ++stats["migrated on close"];
      EXPECT_EQ(item->Allocated, RoundToGranule(static_cast<uint64_t>(before.Size)));
    } else {
      EXPECT_EQ(item->Kind, before.Kind);
      EXPECT_EQ(item->Data, before.Data);
      EXPECT_EQ(item->Allocated, before.Allocated);
    }
    EXPECT_EQ(item->Size, before.Size);
  }

  void Overwrite(tfileitem* item) {
    rig_.tree.ReleaseContent(item);
    files_[item].bytes.clear();
    EXPECT_EQ(item->Kind, fkEmpty);
  }

  void Open(tfileitem* item) {
    rig_.tree.AcquireHandle(item);
    ++files_[item].handles;
  }

  // CloseFile of one handle.
  void Release(tfileitem* item) {
    ModelFile& file = files_[item];
    if (file.handles == 0) return;
    Close(item);
    --file.handles;
    const bool last = file.unlinked && file.handles == 0;
    if (last) ++stats["freed at last release"];
    rig_.tree.ReleaseHandle(item);
    if (last) Erase(item);  // freed; the checker sees any leftover
  }

  void Forget(tfileitem* item) {
    ModelFile& file = files_[item];
    if (file.handles == 0) {
      Erase(item);
    } else {
      file.unlinked = true;
    }
  }

  void Unlink(tfileitem* item) {
    if (files_[item].unlinked) return;
    Forget(item);
    rig_.tree.UnlinkItem(item);
  }

  void DropSubdirectory() {
    std::vector<tfileitem*> inside;
    for (auto& [item, file] : files_)
      if (!file.unlinked && item->Parent == sub_) inside.push_back(item);
    for (tfileitem* item : inside) Forget(item);
    ++stats["directory dropped"];
    rig_.tree.UnlinkItem(sub_);
    sub_ = rig_.Add(rig_.Root(), u"sub", fkDirectory);
  }

  std::string Trace(const std::string& what) const {
    return "step " + std::to_string(step_) + ": " + what;
  }

  // Compares a piece at a time, to keep big files cheap to check.
  bool SameBytes(const tfileitem* item, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return true;
    if (item->Kind != fkRam && item->Kind != fkVram) return false;
    scratch_.resize(kPool);
    for (size_t done = 0; done < bytes.size(); done += kPool) {
      const size_t piece = std::min(kPool, bytes.size() - done);
      if (rig_.tree.ReadContent(item, done, scratch_.data(), piece) != STATUS_SUCCESS) return false;
      if (std::memcmp(scratch_.data(), bytes.data() + done, piece) != 0) return false;
    }
    return true;
  }

  void Check() {
    SCOPED_TRACE(Trace("after the step"));
    ASSERT_EQ(CheckTree(rig_.tree), "");
    // Every host block went through the seam under its exact size, and the
    // seam holds just the blocks the files hold: none leaked, none lost.
    const SimOs::HostHeld held = rig_.os.HostBlocks();
    EXPECT_EQ(held.misuses, 0u);
    EXPECT_EQ(held.bytes, rig_.tree.HostBlockBytes());
    size_t linked = 0, detached = 0;
    for (auto& [item, file] : files_) {
      (file.unlinked ? detached : linked) += 1;
      ASSERT_EQ(static_cast<uint64_t>(item->Size), file.bytes.size());
      EXPECT_EQ(item->OpenHandles, static_cast<uint32_t>(file.handles));
      EXPECT_EQ(item->Unlinked, file.unlinked);
      if (item->Kind == fkRam) {
        EXPECT_LE(item->Allocated, ChunkSize);
      }
      ASSERT_TRUE(SameBytes(item, file.bytes))
          << "content differs, Kind " << item->Kind << " Size " << item->Size;
    }
    EXPECT_EQ(rig_.tree.Detached().size(), detached);
    EXPECT_EQ(rig_.Root()->Children.size() + sub_->Children.size() - 1, linked);
  }

  TreeRig rig_;  // six chunks; the fifth and sixth live on the device
  std::mt19937_64 rng_;
  std::vector<uint8_t> pool_;
  std::vector<uint8_t> scratch_;
  std::map<tfileitem*, ModelFile> files_;
  std::vector<tfileitem*> order_;
  tfileitem* sub_ = nullptr;
  uint64_t next_ = 0;
  uint64_t step_ = 0;
};

class TreeModel : public ::testing::TestWithParam<bool> {};

TEST_P(TreeModel, RandomSequencesKeepEveryFileAndTheStoreSound) {
  const bool real = GetParam();
  const uint64_t steps = EnvOr("ORBELUNE_MODEL_STEPS", real ? 200 : 600);
  const uint64_t seeds = EnvOr("ORBELUNE_MODEL_SEEDS", real ? 1 : 3);
  for (uint64_t seed = 1; seed <= seeds && !HasFatalFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model model(seed, real);
    if (!model.Ready()) GTEST_SKIP() << "no OpenCL device on this machine";
    model.Run(steps);
    std::string line = "seed " + std::to_string(seed) + ":";
    for (const auto& [what, count] : model.stats)
      line += " " + what + " " + std::to_string(count) + ",";
    std::cout << line << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TreeModel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OpenCL" : "Sim";
                         });

}  // namespace
}  // namespace orbelune::test
