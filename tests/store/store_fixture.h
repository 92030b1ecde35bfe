// A small store on either backend: the simulated runtime, or the system's
// real OpenCL runtime (any device type) behind the same fault plan.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../support/system_loader.h"
#include "platform/opencl/opencl_runtime.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_os.h"
#include "store/store_check.h"
#include "store/vram_store.h"

namespace orbelune::test {

class RecordingView : public StoreView {
 public:
  void ShowMessage(const std::string& text) override { Messages.push_back(text); }
  void SetDeviceLabel(const std::string& text) override { Label = text; }
  std::vector<std::string> Messages;
  std::string Label;
};

// The simulated runtime or the real one, moving bytes by device commands;
// or, on a device that shares host memory (the simulated one made so), with
// the buffers mapped and bytes moved by host copies.
enum class Backend { kSim, kReal, kSimMapped, kRealMapped };

inline bool IsSim(Backend b) {
  return b == Backend::kSim || b == Backend::kSimMapped;
}
inline bool IsMapped(Backend b) {
  return b == Backend::kSimMapped || b == Backend::kRealMapped;
}

inline std::string BackendName(const testing::TestParamInfo<Backend>& info) {
  return std::string(IsSim(info.param) ? "Sim" : "OpenCL") + (IsMapped(info.param) ? "Mapped" : "");
}

// A byte that depends on where it is and on which pass wrote it; made a
// word at a time so that whole chunks are cheap to fill and compare.
inline uint64_t PatternWord(uint64_t word, uint32_t seed) {
  uint64_t x = (word + 1) * 0x9E3779B97F4A7C15ULL + seed * 0xBF58476D1CE4E5B9ULL;
  return x ^ (x >> 29);
}
inline uint8_t Pattern(uint64_t offset, uint32_t seed) {
  return static_cast<uint8_t>(PatternWord(offset >> 3, seed) >> (8 * (offset & 7)));
}
inline void PatternFill(uint8_t* out, uint64_t offset, uint64_t count, uint32_t seed) {
  uint64_t i = 0;
  for (; i < count && ((offset + i) & 7) != 0; ++i) out[i] = Pattern(offset + i, seed);
  for (; i + 8 <= count; i += 8) {
    const uint64_t w = PatternWord((offset + i) >> 3, seed);
    std::memcpy(out + i, &w, 8);  // little-endian, as Pattern reads it
  }
  for (; i < count; ++i) out[i] = Pattern(offset + i, seed);
}

// Four slots and six device buffers: nine chunks, so evictions are common.
class StoreTest : public testing::TestWithParam<Backend> {
 protected:
  static constexpr int32_t kBuffers = 6;

  void SetUp() override {
    if (IsSim(GetParam())) {
      SimPlatform platform;
      platform.devices.push_back(SimDevice{});
      platform.devices.back().hostUnified = IsMapped(GetParam());
      auto sim = std::make_unique<SimCl>(std::vector<SimPlatform>{platform});
      sim_ = sim.get();
      runtime_ = std::move(sim);
    } else {
      runtime_ = LoadOpenClRuntime(loader_);
    }
    cl_ = MakeCl(*runtime_);
    faults_ = &cl_->Faults();
    store_ = std::make_unique<VramStore>(*cl_, os_, view_);
    StoreOptions options;
    options.AnyDeviceType = true;
    options.MaxDeviceBytes = kBuffers * ChunkSize;
    options.MapSharedMemory = IsMapped(GetParam());
    if (store_->SetUpStore(options) != SetupResult::kOk && !IsSim(GetParam()))
      GTEST_SKIP() << "no OpenCL device on this machine";
    ASSERT_EQ(store_->BufferCount, kBuffers);
    if (IsMapped(GetParam()) && !store_->BuffersMapped())
      GTEST_SKIP() << "the OpenCL device does not share host memory";
    // Counts are the data path's: set-up's own commands (the canary) are not.
    setupWrites_ = faults_->Calls(ClCall::kEnqueueWriteBuffer);
    if (sim_) sim_->Moved = {};
  }

  // The fault plan in front of the runtime; a test may put one of its own
  // there that does more.
  virtual std::unique_ptr<FaultyCl> MakeCl(ClApi& runtime) {
    return std::make_unique<FaultyCl>(runtime);
  }

  // What the transfer path moves or sends; with mapped buffers, nothing.
  uint64_t IfTransfers(uint64_t v) const { return IsMapped(GetParam()) ? 0 : v; }

  // Device commands sent so far (set-up's maps are not commands of the data
  // path).
  uint64_t Commands() const {
    return Writes() + Reads() + faults_->Calls(ClCall::kEnqueueCopyBuffer) +
           faults_->Calls(ClCall::kEnqueueFillBuffer);
  }

  VramStore& S() { return *store_; }
  uint64_t Writes() const { return faults_->Calls(ClCall::kEnqueueWriteBuffer) - setupWrites_; }
  uint64_t Reads() const { return faults_->Calls(ClCall::kEnqueueReadBuffer); }
  // Bytes moved so far, as the simulated runtime counts them; null on the
  // real runtime, which cannot tell.
  const SimCl::Traffic* Moved() const { return sim_ ? &sim_->Moved : nullptr; }

  void ExpectSound() {
    EXPECT_EQ(CheckChunkInvariants(S()), "");
    EXPECT_EQ(CheckFreeList(S()), "");
  }

  // Writes a pattern over [offset, offset + count) and mirrors it in `model`.
  void Fill(uint64_t offset, uint64_t count, uint32_t seed, std::vector<uint8_t>* model = nullptr) {
    std::vector<uint8_t>& bytes = Scratch(count);
    PatternFill(bytes.data(), offset, count, seed);
    ASSERT_EQ(S().StoreWrite(bytes.data(), offset, count), STATUS_SUCCESS);
    if (model) std::copy(bytes.begin(), bytes.begin() + count, model->begin() + offset);
  }

  // Reads [offset, offset + count) back and compares with the pattern.
  ::testing::AssertionResult Holds(uint64_t offset, uint64_t count, uint32_t seed) {
    std::vector<uint8_t>& got = Scratch(2 * count);
    if (S().StoreRead(offset, got.data(), count) != STATUS_SUCCESS)
      return ::testing::AssertionFailure() << "read failed";
    PatternFill(got.data() + count, offset, count, seed);
    if (std::memcmp(got.data(), got.data() + count, count) == 0)
      return ::testing::AssertionSuccess();
    for (uint64_t i = 0;; ++i)
      if (got[i] != got[count + i])
        return ::testing::AssertionFailure() << "byte " << offset + i << " differs";
  }

  // One buffer reused across calls: fresh 32 MiB vectors cost page faults.
  std::vector<uint8_t>& Scratch(uint64_t bytes) {
    if (scratch_.size() < bytes) scratch_.resize(bytes);
    return scratch_;
  }
  std::vector<uint8_t> scratch_;

  SimOs os_;
  RecordingView view_;
  SystemLibraryLoader loader_;
  std::unique_ptr<ClApi> runtime_;
  SimCl* sim_ = nullptr;  // the runtime when it is the simulated one
  uint64_t setupWrites_ = 0;
  std::unique_ptr<FaultyCl> cl_;
  ClFaultPlan* faults_ = nullptr;
  std::unique_ptr<VramStore> store_;
};

}  // namespace orbelune::test
