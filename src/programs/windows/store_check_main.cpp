// Checks the VRAM store on the system's OpenCL runtime: set-up with a small
// cap, a pattern written across chunk boundaries and cache evictions, read
// back and compared, and the store's invariants. Exit code 0 when sound, 1 on
// a fault, 77 when no OpenCL device is reachable (nothing to check).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/opencl/opencl_runtime.h"
#include "platform/win32/library_loader_win32.h"
#include "platform/win32/os_services_win32.h"
#include "store/store_check.h"
#include "store/vram_store.h"

namespace orbelune {
namespace {

class ConsoleView final : public StoreView {
 public:
  void ShowMessage(const std::string& text) override { std::printf("message: %s\n", text.c_str()); }
  void SetDeviceLabel(const std::string& text) override {
    std::printf("device: %s\n", text.c_str());
  }
};

int Check(uint64_t cap_chunks) {
  Win32OsServices os;
  Win32LibraryLoader loader;
  std::unique_ptr<ClApi> cl = LoadOpenClRuntime(loader);
  ConsoleView view;
  VramStore store(*cl, os, view);
  StoreOptions options;
  options.AnyDeviceType = true;  // a CPU runtime stands in for a GPU here
  options.MaxDeviceBytes = cap_chunks * ChunkSize;
  options.MaxVramPercent = 100;
  const SetupResult setup = store.SetUpStore(options);
  if (setup == SetupResult::kNoGpu || setup == SetupResult::kNoContext) {
    std::printf("SKIP: no OpenCL device reachable\n");
    store.FreeCacheSlots();
    return 77;
  }
  if (setup != SetupResult::kOk) {
    std::printf("FAIL: set-up answered %d\n", static_cast<int>(setup));
    store.FreeCacheSlots();
    return 1;
  }
  const uint64_t capacity = store.Capacity();
  std::printf("store: %llu chunks, %llu device buffers\n",
              static_cast<unsigned long long>(store.ChunkCount),
              static_cast<unsigned long long>(store.BufferCount));
  // Whole store in 3 MiB pieces that straddle chunk ends, twice round so every
  // chunk leaves its slot and comes back.
  const uint64_t piece = 3u << 20;
  std::vector<unsigned char> out(piece), in(piece);
  int faults = 0;
  for (int round = 0; round < 2; ++round) {
    for (uint64_t at = 0; at + piece <= capacity; at += piece) {
      for (uint64_t i = 0; i < piece; ++i) out[i] = static_cast<unsigned char>((at + i) * 131 >> 7);
      if (round == 0 && store.StoreWrite(out.data(), at, piece) != STATUS_SUCCESS) ++faults;
      if (round == 1) {
        if (store.StoreRead(at, in.data(), piece) != STATUS_SUCCESS || in != out) ++faults;
      }
    }
  }
  const std::string chunks = CheckChunkInvariants(store);
  const std::string free_list = CheckFreeList(store);
  store.ReleaseDeviceObjects();
  store.FreeCacheSlots();
  if (faults != 0 || !chunks.empty() || !free_list.empty()) {
    std::printf("FAIL: %d faulty pieces; %s %s\n", faults, chunks.c_str(), free_list.c_str());
    return 1;
  }
  std::printf("OK: %llu bytes written and read back through the device\n",
              static_cast<unsigned long long>(capacity));
  return 0;
}

}  // namespace
}  // namespace orbelune

int main(int argc, char** argv) {
  const uint64_t cap = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 6;
  return orbelune::Check(cap);
}
