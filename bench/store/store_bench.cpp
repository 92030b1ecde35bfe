// Store throughput against baselines measured side by side in the same run.
// Prints ratios (baseline time / store time: 1.0 means as fast as the
// baseline). Runs on the system's OpenCL runtime, any device type, with the
// buffers unmapped (the path a dedicated GPU takes).
//
//   hit path     StoreWrite/StoreRead on chunks held in slots  vs  memcpy of the same bytes
//   direct path  StoreWrite/StoreRead on chunks outside the    vs  the same blocking
//                slots (sequential 1 MiB, random 4 KiB)            transfers made alone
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
#include "platform/posix/library_loader_posix.h"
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
  PosixLibraryLoader loader;
  std::unique_ptr<ClApi> cl = LoadOpenClRuntime(loader);
  PosixOsServices os;
  QuietView view;
  VramStore store(*cl, os, view);
  StoreOptions options;
  options.AnyDeviceType = true;
  options.MaxDeviceBytes = 12 * ChunkSize;
  // The baseline sends transfers to the buffers, which a mapped buffer must
  // not take: the store moves bytes by transfers here too, whatever the device.
  options.MapSharedMemory = false;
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

  // Direct path: the chunks outside the slots, more of them than the slots
  // hold, so no pass earns a chunk a slot; the baseline makes the same
  // transfers into the same device buffers (the chunk map is only read).
  const uint64_t first = resident, capacity = store.Capacity();
  const uint64_t outside = capacity - first;
  auto bufferOf = [&](uint64_t at) {
    return store.ChunkBuffers[store.ChunkMap[at >> kChunkShift]];
  };
  std::printf("\n");
  for (const bool write : {true, false}) {
    const uint64_t piece = 1 << 20;
    Compare(
        write ? "direct write pass, 1 MiB pieces" : "direct read pass, 1 MiB pieces", outside, 5,
        [&] {
          for (uint64_t at = first; at < capacity; at += piece)
            Check(write ? store.StoreWrite(src + at % resident, at, piece)
                        : store.StoreRead(at, dst + at % resident, piece));
        },
        [&] {
          for (uint64_t at = first; at < capacity; at += piece) {
            ClBuffer b = bufferOf(at);
            if (write) {
              cl->EnqueueWriteBuffer(store.StoreQueue, b, at & ChunkMask, piece,
                                     src + at % resident);
            } else {
              cl->EnqueueReadBuffer(store.StoreQueue, b, at & ChunkMask, piece,
                                    dst + at % resident);
            }
          }
        });
  }
  // Random pages: the store and the baseline each walk the same endless
  // sequence, so no run repeats the pages of the one before (a repeat within
  // the reuse window would earn chunks their slots, which is not what this
  // measures).
  const uint64_t pages = outside / 4096, ops = 20000;
  auto next = [&](uint64_t& x) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return first + x % pages * 4096;
  };
  uint64_t storeWalk = 88172645463325252ULL, baseWalk = storeWalk;
  for (const bool write : {true, false}) {
    Compare(
        write ? "direct random 4 KiB writes" : "direct random 4 KiB reads", ops * 4096, 5,
        [&] {
          for (uint64_t i = 0; i < ops; ++i) {
            const uint64_t at = next(storeWalk);
            Check(write ? store.StoreWrite(src, at, 4096) : store.StoreRead(at, dst, 4096));
          }
        },
        [&] {
          for (uint64_t i = 0; i < ops; ++i) {
            const uint64_t at = next(baseWalk);
            ClBuffer b = bufferOf(at);
            if (write) {
              cl->EnqueueWriteBuffer(store.StoreQueue, b, at & ChunkMask, 4096, src);
            } else {
              cl->EnqueueReadBuffer(store.StoreQueue, b, at & ChunkMask, 4096, dst);
            }
          }
        });
  }
  bool moved = false;
  for (int32_t i = 0; i < store.SlotCount; ++i) moved |= store.SlotChunk[i] != i;
  std::printf("chunks brought into slots by the direct passes: %s\n", moved ? "some" : "none");

  os.FreeSlot(host, resident);
  os.FreeSlot(target, resident);
  return 0;
}

}  // namespace
}  // namespace orbelune

int main() {
  return orbelune::Run();
}
