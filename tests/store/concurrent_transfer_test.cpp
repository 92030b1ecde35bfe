// Requests on several threads at once: a direct piece goes to the device
// with the cache lock let go, an admission of its chunk waits for it, and
// reads and writes of disjoint ranges side by side keep every byte.
// The store has nine chunks: 0..3 in slots, 4..8 on the device.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/cache_pins.h"
#include "store_fixture.h"

namespace orbelune::test {
namespace {

constexpr uint64_t C = ChunkSize;
constexpr uint64_t kMiB = 1 << 20;

// Holds back one planned transfer (its buffer, way and range) until let go,
// so that a test acts while that piece is in flight.
class StallingCl : public FaultyCl {
 public:
  using FaultyCl::FaultyCl;

  void Arm(ClBuffer buffer, bool write, size_t offset, size_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    target_ = {buffer, write, offset, size};
    state_ = State::kArmed;
  }
  void AwaitStalled() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return state_ == State::kStalled; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    state_ = State::kIdle;
    changed_.notify_all();
  }

  int32_t EnqueueWriteBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                             const void* source) override {
    Stall({buffer, true, offset, size});
    return FaultyCl::EnqueueWriteBuffer(queue, buffer, offset, size, source);
  }
  int32_t EnqueueReadBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                            void* destination) override {
    Stall({buffer, false, offset, size});
    return FaultyCl::EnqueueReadBuffer(queue, buffer, offset, size, destination);
  }

 private:
  struct Transfer {
    ClBuffer buffer;
    bool write;
    size_t offset, size;
    bool operator==(const Transfer&) const = default;
  };
  enum class State { kIdle, kArmed, kStalled };

  void Stall(const Transfer& t) {
    std::unique_lock<std::mutex> hold(lock_);
    if (state_ != State::kArmed || !(t == target_)) return;
    state_ = State::kStalled;
    changed_.notify_all();
    changed_.wait(hold, [&] { return state_ != State::kStalled; });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  State state_ = State::kIdle;
  Transfer target_{};
};

class DirectTransferTest : public StoreTest {
 protected:
  std::unique_ptr<FaultyCl> MakeCl(ClApi& runtime) override {
    auto cl = std::make_unique<StallingCl>(runtime);
    stalling_ = cl.get();
    return cl;
  }
  StallingCl* stalling_ = nullptr;
};

bool Patterned(const std::vector<uint8_t>& got, uint64_t offset, uint32_t seed) {
  std::vector<uint8_t> want(got.size());
  PatternFill(want.data(), offset, want.size(), seed);
  return got == want;
}

// While a direct piece of chunk c is in flight (its command held back), a
// read of the rest of c earns c a slot: the admission waits for the piece,
// and meanwhile requests on other chunks, a slot hit and an admission of
// another device chunk, go through. Once the piece lands, c comes in with
// every byte: a fetch that ran ahead would have missed a write's bytes, or
// made c's buffer the spare, for the next eviction to overwrite under the
// read. A store that kept its lock across the command would hang here.
TEST_P(DirectTransferTest, AdmissionWaitsForADirectPieceOfItsChunk) {
  struct Case {
    bool write;  // the piece held back writes (else it reads)
    uint64_t c;  // its chunk, on the device
    uint64_t d;  // another device chunk, admitted meanwhile
  };
  for (const Case& k : {Case{true, 4, 5}, Case{false, 7, 8}}) {
    SCOPED_TRACE(k.write ? "a write in flight" : "a read in flight");
    const uint64_t at = k.c * C;
    ASSERT_GE(CachePins::MapOf(S(), k.c), 0);
    ASSERT_GE(CachePins::MapOf(S(), k.d), 0);
    const uint64_t s = static_cast<uint64_t>(S().SlotChunk[0]);
    // Every page of c touched twice: half of the cost of a slot earned.
    Fill(at, C, 1);
    ASSERT_TRUE(Holds(at, C, 1));
    Fill(s * C + 4096, 4096, 3);
    Fill(k.d * C + 4096, 4096, 3);

    const ClBuffer buffer = S().ChunkBuffers[static_cast<size_t>(S().ChunkMap[k.c])];
    stalling_->Arm(buffer, k.write, 0, kMiB);
    std::vector<uint8_t> piece(kMiB), rest(C - kMiB);
    PatternFill(piece.data(), at, kMiB, 2);
    NTSTATUS pieceStatus = STATUS_INTERNAL_ERROR, restStatus = STATUS_INTERNAL_ERROR;
    std::atomic<bool> restDone{false};
    std::vector<std::thread> threads;
    struct Finish {  // lets the piece go and joins, on every way out
      StallingCl& cl;
      std::vector<std::thread>& threads;
      ~Finish() {
        cl.Release();
        for (std::thread& t : threads) t.join();
      }
    } finish{*stalling_, threads};

    threads.emplace_back([&] {
      pieceStatus =
          k.write ? S().StoreWrite(piece.data(), at, kMiB) : S().StoreRead(at, piece.data(), kMiB);
    });
    stalling_->AwaitStalled();
    // The piece counted (the first page touched a third time) and went
    // straight to the device.
    ASSERT_EQ(CachePins::Earned(S(), k.c), C + kMiB);
    threads.emplace_back([&] {
      restStatus = S().StoreRead(at + kMiB, rest.data(), rest.size());
      restDone = true;
    });
    // The read that earns the slot clears the count and waits in the same
    // hold of the cache lock: seen cleared, the admission is waiting.
    while (!restDone && CachePins::Earned(S(), k.c) != 0) std::this_thread::yield();
    ASSERT_FALSE(restDone) << "the read of the rest went ahead of the piece in flight";
    ASSERT_GE(CachePins::MapOf(S(), k.c), 0) << "chunk c was fetched under the piece in flight";

    EXPECT_TRUE(Holds(s * C + 4096, 4096, 3));  // a slot hit
    uint32_t slot = 99;
    uint64_t in = 0;
    ASSERT_EQ(S().LocateChunk(k.d * C + 4096, &slot, &in), STATUS_SUCCESS);
    EXPECT_EQ(CachePins::MapOf(S(), k.d), ~static_cast<int32_t>(slot));
    EXPECT_TRUE(Holds(k.d * C + 4096, 4096, 3));
    EXPECT_FALSE(restDone);
    EXPECT_GE(CachePins::MapOf(S(), k.c), 0);

    stalling_->Release();
    for (std::thread& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(pieceStatus, STATUS_SUCCESS);
    EXPECT_EQ(restStatus, STATUS_SUCCESS);
    EXPECT_LT(S().ChunkMap[k.c], 0);  // admitted once the piece was done
    EXPECT_TRUE(Patterned(piece, at, k.write ? 2 : 1));
    EXPECT_TRUE(Patterned(rest, at + kMiB, 1));
    EXPECT_TRUE(Holds(at, kMiB, k.write ? 2 : 1));
    EXPECT_TRUE(Holds(at + kMiB, C - kMiB, 1));
    ExpectSound();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectTransferTest,
                         testing::Values(Backend::kSim, Backend::kReal), BackendName);

class ConcurrentRequestsTest : public StoreTest {};

// Four threads read and write stripes of their own around every chunk edge,
// against a model: pieces cross edges, go straight to the device beside each
// other, make chunks earn slots and evict each other, and every read finds
// what its own thread last wrote.
TEST_P(ConcurrentRequestsTest, DisjointReadsAndWritesKeepEveryByte) {
  constexpr int kThreads = 4;
  constexpr uint64_t kStripe = 2 * kMiB;
  constexpr uint64_t kUnit = 512;  // the model's grain: the seed each unit was written with
  constexpr int kOps = 400;
  // Edge e (1..ChunkCount-1) has four stripes around it, [e C - 2 kStripe,
  // e C + 2 kStripe); stripe j of edge e belongs to thread (j + e) % 4.
  struct Stripe {
    uint64_t start;
    int owner;
  };
  std::vector<Stripe> stripes;
  for (int32_t e = 1; e < S().ChunkCount; ++e)
    for (int j = 0; j < 4; ++j)
      stripes.push_back({e * C - 2 * kStripe + j * kStripe, (j + e) % kThreads});
  std::vector<uint32_t> model(S().Capacity() / kUnit, 0);
  for (const Stripe& st : stripes) {
    Fill(st.start, kStripe, 1);
    std::fill_n(model.begin() + st.start / kUnit, kStripe / kUnit, 1u);
  }
  const std::vector<int32_t> map = S().ChunkMap;

  // Compares bytes read at offset with the model; empty when they match.
  auto differs = [&](const uint8_t* got, uint64_t offset, uint64_t units) -> std::string {
    uint8_t want[kUnit];
    for (uint64_t u = 0; u < units; ++u) {
      const uint64_t o = offset + u * kUnit;
      PatternFill(want, o, kUnit, model[o / kUnit]);
      if (std::memcmp(got + u * kUnit, want, kUnit) != 0)
        return "bytes at " + std::to_string(o) + " differ";
    }
    return "";
  };
  struct Outcome {
    std::string failure;
  };
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<const Stripe*> own;
      for (const Stripe& st : stripes)
        if (st.owner == t) own.push_back(&st);
      std::mt19937_64 random(1000 + t);
      std::vector<uint8_t> bytes(kMiB);
      for (int op = 0; op < kOps && outcomes[t].failure.empty(); ++op) {
        const Stripe& st = *own[random() % own.size()];
        const uint64_t from = random() % (kStripe / kUnit);
        const uint64_t units = 1 + random() % std::min(kMiB / kUnit, kStripe / kUnit - from);
        const uint64_t offset = st.start + from * kUnit, count = units * kUnit;
        if (random() % 2 == 0) {
          const uint32_t seed = static_cast<uint32_t>((t + 2) << 16 | op);
          PatternFill(bytes.data(), offset, count, seed);
          if (S().StoreWrite(bytes.data(), offset, count) != STATUS_SUCCESS)
            outcomes[t].failure = "write failed at " + std::to_string(offset);
          std::fill_n(model.begin() + offset / kUnit, units, seed);
        } else {
          outcomes[t].failure = S().StoreRead(offset, bytes.data(), count) == STATUS_SUCCESS
                                    ? differs(bytes.data(), offset, units)
                                    : "read failed at " + std::to_string(offset);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(outcomes[t].failure, "") << "thread " << t;
  // The run went through admissions and evictions (mapped buffers admit
  // nothing).
  if (!IsMapped(GetParam())) {
    EXPECT_NE(S().ChunkMap, map);
  }
  std::vector<uint8_t> stripe(kStripe);
  for (const Stripe& st : stripes) {
    ASSERT_EQ(S().StoreRead(st.start, stripe.data(), kStripe), STATUS_SUCCESS);
    ASSERT_EQ(differs(stripe.data(), st.start, kStripe / kUnit), "");
  }
  ExpectSound();
}

INSTANTIATE_TEST_SUITE_P(Backends, ConcurrentRequestsTest,
                         testing::Values(Backend::kSim, Backend::kReal, Backend::kSimMapped,
                                         Backend::kRealMapped),
                         BackendName);

}  // namespace
}  // namespace orbelune::test
