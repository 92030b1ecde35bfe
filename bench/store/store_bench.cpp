// Store throughput against baselines measured side by side in the same run.
// Prints ratios (baseline time / store time: 1.0 means as fast as the
// baseline). Runs on the system's OpenCL runtime, any device type.
//
//   hit path   StoreWrite/StoreRead on chunks held in slots  vs  memcpy of the same bytes
//   miss path  a sequential pass over more chunks than slots vs  raw blocking transfers:
//              "same transfers": one write-back and one fetch per chunk, as a miss does;
//              "same bytes": one write (or read) of each chunk's bytes, nothing else.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../bench_support.h"
#include "platform/opencl/opencl_runtime.h"
#include "platform/posix/os_services_posix.h"
#include "store/vram_store.h"

namespace orbelune {
namespace {

using bench::QuietView;
using bench::Seconds;

// Runs store and baseline alternately and keeps each one's median.
void Compare(const char* name, uint64_t bytes, int rounds, const std::function<void()>& store,
             const std::function<void()>& baseline) {
  std::vector<double> s, b;
  baseline();  // untimed: first touches of pages and caches
  store();
  for (int i = 0; i < rounds; ++i) {
    b.push_back(Seconds(baseline));
    s.push_back(Seconds(store));
  }
  std::sort(s.begin(), s.end());
  std::sort(b.begin(), b.end());
  const double ms = s[s.size() / 2], mb = b[b.size() / 2];
  const double mib = static_cast<double>(bytes) / 1048576.0;
  std::printf("%-44s store %8.1f MiB/s  baseline %8.1f MiB/s  ratio %.2f\n", name, mib / ms,
              mib / mb, mb / ms);
}

bool Check(NTSTATUS status) {
  if (status == STATUS_SUCCESS) return true;
  std::fprintf(stderr, "store operation failed: 0x%08X\n", static_cast<unsigned>(status));
  std::exit(1);
}

int Run() {
  std::unique_ptr<ClApi> cl = LoadOpenClRuntime();
  PosixOsServices os;
  QuietView view;
  VramStore store(*cl, os, view);
  StoreOptions options;
  options.AnyDeviceType = true;
  options.MaxDeviceBytes = 12 * ChunkSize;
  if (store.SetUpStore(options) != SetupResult::kOk) return 1;
  std::printf("device: %s\nstore: %d buffers, %d slots, %d chunks\n\n", view.Label.c_str(),
              store.BufferCount, store.SlotCount, store.ChunkCount);

  // Hit path: the resident chunks 0..3, against memcpy over as much memory
  // of the same kind (slot memory).
  const uint64_t resident = static_cast<uint64_t>(store.SlotCount) * ChunkSize;
  void* host = os.AllocSlot(resident, true);
  void* target = os.AllocSlot(resident, true);
  std::memset(host, 0x5A, resident);
  std::memset(target, 0, resident);
  for (int i = 0; i < store.SlotCount; ++i) Check(store.StoreRead(i * ChunkSize, host, 1));
  auto* src = static_cast<uint8_t*>(host);
  auto* dst = static_cast<uint8_t*>(target);
  for (uint64_t block : {uint64_t{4096}, uint64_t{65536}, uint64_t{1} << 20}) {
    const std::string size = std::to_string(block >> 10) + " KiB";
    // Each chunk is walked in its own block order so that the store and the
    // baseline touch the same addresses in the same order.
    Compare(("hit write, " + size + " pieces").c_str(), resident, 7,
            [&] {
              for (uint64_t at = 0; at < resident; at += block)
                Check(store.StoreWrite(src + at, at, block));
            },
            [&] {
              for (uint64_t at = 0; at < resident; at += block)
                std::memcpy(dst + at, src + at, block);
            });
    Compare(("hit read, " + size + " pieces").c_str(), resident, 7,
            [&] {
              for (uint64_t at = 0; at < resident; at += block)
                Check(store.StoreRead(at, dst + at, block));
            },
            [&] {
              for (uint64_t at = 0; at < resident; at += block)
                std::memcpy(dst + at, src + at, block);
            });
  }

  // Miss path: a sequential pass of 1 MiB pieces over the whole store; every
  // chunk misses, since the store holds three times more chunks than slots.
  const uint64_t capacity = store.Capacity();
  const uint64_t piece = 1 << 20;
  int32_t err = 0;
  ClBuffer extra[2] = {cl->CreateBuffer(store.StoreContext, kClMemReadWrite, ChunkSize, &err),
                       cl->CreateBuffer(store.StoreContext, kClMemReadWrite, ChunkSize, &err)};
  if (!extra[0] || !extra[1]) {
    std::fprintf(stderr, "no room for the baseline's buffers\n");
    return 1;
  }
  const uint64_t chunks = static_cast<uint64_t>(store.ChunkCount);
  auto rawMisses = [&] {
    for (uint64_t c = 0; c < chunks; ++c) {
      cl->EnqueueWriteBuffer(store.StoreQueue, extra[c & 1], 0, ChunkSize, src);
      cl->EnqueueReadBuffer(store.StoreQueue, extra[(c + 1) & 1], 0, ChunkSize, dst);
    }
  };
  auto storeWritePass = [&] {
    for (uint64_t at = 0; at < capacity; at += piece)
      Check(store.StoreWrite(src + at % resident, at, piece));
  };
  auto storeReadPass = [&] {
    for (uint64_t at = 0; at < capacity; at += piece)
      Check(store.StoreRead(at, dst + at % resident, piece));
  };
  std::printf("\n");
  Compare("miss write pass vs same transfers", capacity, 5, storeWritePass, rawMisses);
  Compare("miss read pass vs same transfers", capacity, 5, storeReadPass, rawMisses);
  Compare("miss write pass vs same bytes written", capacity, 5, storeWritePass, [&] {
    for (uint64_t c = 0; c < chunks; ++c)
      cl->EnqueueWriteBuffer(store.StoreQueue, extra[c & 1], 0, ChunkSize, src);
  });
  Compare("miss read pass vs same bytes read", capacity, 5, storeReadPass, [&] {
    for (uint64_t c = 0; c < chunks; ++c)
      cl->EnqueueReadBuffer(store.StoreQueue, extra[c & 1], 0, ChunkSize, dst);
  });

  cl->ReleaseMemObject(extra[0]);
  cl->ReleaseMemObject(extra[1]);
  os.FreeSlot(host, resident);
  os.FreeSlot(target, resident);
  return 0;
}

}  // namespace
}  // namespace orbelune

int main() {
  return orbelune::Run();
}
