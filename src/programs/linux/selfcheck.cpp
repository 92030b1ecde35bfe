// orbelune-selfcheck: sets up a small store on the system's OpenCL runtime,
// writes patterns over chunks in the cache slots and on the device, reads
// them back, copies and fills across chunks, brings a chunk into a slot, and
// says what it verified. Exit 0 when all of
// it held, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/opencl/opencl_runtime.h"
#include "platform/posix/library_loader_posix.h"
#include "platform/posix/os_services_posix.h"
#include "store/store_check.h"
#include "store/vram_store.h"

namespace orbelune {
namespace {

class ConsoleView : public StoreView {
 public:
  void ShowMessage(const std::string& text) override {
    std::fprintf(stderr, "orbelune-selfcheck: %s\n", text.c_str());
  }
  void SetDeviceLabel(const std::string& text) override {
    std::printf("device: %s\n", text.c_str());
  }
};

uint8_t PatternByte(uint64_t offset, uint32_t pass) {
  uint64_t x = (offset >> 3) * 0x9E3779B97F4A7C15ULL + pass * 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (offset & 7)));
}

void MakePattern(std::vector<uint8_t>* bytes, uint64_t offset, uint32_t pass) {
  for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = PatternByte(offset + i, pass);
}

// Reads [offset, offset + size) and compares it with the pattern of `pass`
// laid at `origin`.
bool Matches(VramStore& store, uint64_t offset, uint64_t size, uint64_t origin, uint32_t pass) {
  std::vector<uint8_t> got(size), want(size);
  if (store.StoreRead(offset, got.data(), size) != STATUS_SUCCESS) return false;
  MakePattern(&want, origin, pass);
  return got == want;
}

int Run(int32_t buffers) {
  PosixLibraryLoader loader;
  std::unique_ptr<ClApi> cl = LoadOpenClRuntime(loader);
  PosixOsServices os;
  ConsoleView view;
  VramStore store(*cl, os, view);
  StoreOptions options;
  options.AnyDeviceType = true;
  options.MaxDeviceBytes = static_cast<uint64_t>(buffers) * ChunkSize;
  if (store.SetUpStore(options) != SetupResult::kOk) {
    std::fprintf(stderr, "orbelune-selfcheck: the store could not be set up\n");
    return 1;
  }
  uint64_t type = 0;
  if (cl->GetDeviceInfo(store.StoreDevice, kClDeviceTypeInfo, sizeof type, &type, nullptr) ==
          kClSuccess &&
      (type & kClDeviceTypeGpu) == 0)
    std::fprintf(stderr,
                 "orbelune-selfcheck: no GPU found; using a non-GPU OpenCL device "
                 "(such as a CPU runtime) instead\n");
  std::printf("store: %d device buffers, %d cache slots, %d chunks (%llu MiB)\n", store.BufferCount,
              store.SlotCount, store.ChunkCount,
              static_cast<unsigned long long>(store.Capacity() >> 20));
  if (store.ChunkCount <= store.SlotCount) {
    std::fprintf(stderr, "orbelune-selfcheck: too few device buffers to force evictions\n");
    return 1;
  }

  bool ok = true;
  auto verdict = [&](bool held, const char* what) {
    std::printf("%-60s %s\n", what, held ? "ok" : "FAILED");
    ok = ok && held;
  };

  // One pattern per chunk, written in pieces that straddle chunk boundaries.
  const uint64_t capacity = store.Capacity();
  const uint64_t piece = ChunkSize / 2 + 4099;
  std::vector<uint8_t> bytes;
  bool written = true;
  for (uint64_t at = 0; at < capacity && written; at += piece) {
    bytes.resize(std::min(piece, capacity - at));
    MakePattern(&bytes, at, 1);
    written = store.StoreWrite(bytes.data(), at, bytes.size()) == STATUS_SUCCESS;
  }
  verdict(written, "pattern written over every chunk");

  bool readBack = true;
  for (uint64_t c = 0; c < static_cast<uint64_t>(store.ChunkCount); ++c)
    readBack = readBack && Matches(store, c * ChunkSize, ChunkSize, c * ChunkSize, 1);
  verdict(readBack, "every chunk read back, from its slot or the device");

  // Across a chunk boundary, into chunks that are not in a slot.
  const uint64_t source = ChunkSize - 12345;
  const uint64_t destination = capacity - 2 * ChunkSize - 777;
  const uint64_t count = ChunkSize + 5000;
  bool copied = store.StoreCopy(source, destination, count) == STATUS_SUCCESS &&
                Matches(store, destination, count, source, 1) && Matches(store, 0, ChunkSize, 0, 1);
  verdict(copied, "copy across chunk boundaries");

  // The last chunk (past the copy's end) into a slot; the chunk it evicts,
  // one of those the slots held from the start, goes back to the device.
  uint32_t slot = 0;
  uint64_t in = 0;
  const uint64_t last = capacity - ChunkSize;
  const uint64_t held = static_cast<uint64_t>(store.SlotCount) * ChunkSize;
  bool admitted = store.LocateChunk(last, &slot, &in) == STATUS_SUCCESS &&
                  store.ChunkMap[last >> kChunkShift] < 0 &&
                  Matches(store, last + 8192, ChunkSize - 8192, last + 8192, 1) &&
                  Matches(store, 0, held, 0, 1);
  verdict(admitted, "a chunk brought into a slot, the evicted one written back");

  // Zeros across a chunk boundary, a slot on one side and the device on the other.
  bool filled = store.StoreFill(last - 3000, 7000) == STATUS_SUCCESS;
  if (filled) {
    std::vector<uint8_t> got(7000);
    filled = store.StoreRead(last - 3000, got.data(), got.size()) == STATUS_SUCCESS &&
             got == std::vector<uint8_t>(got.size(), 0);
  }
  verdict(filled, "zeros filled in a slot and on the device");

  const std::string chunks = CheckChunkInvariants(store);
  verdict(chunks.empty(), "every chunk has exactly one good copy");
  if (!chunks.empty()) std::fprintf(stderr, "orbelune-selfcheck: %s\n", chunks.c_str());

  bool extents = false;
  uint64_t start = 0;
  if (store.PlaceExtent(capacity / 2, nullptr, 0, &start) == STATUS_SUCCESS && start == 0) {
    store.ReleaseExtent(0, capacity / 2);
    extents = store.FreeExtentCount() == 1 && store.FreeBytes() == capacity;
  }
  verdict(extents, "free extent list takes and joins");

  for (auto [wparam, code] : os.DrainReports()) {
    std::fprintf(stderr, "orbelune-selfcheck: device transfer failed (%u, code %d)\n", wparam,
                 code);
    ok = false;
  }
  std::printf("%llu lookups for %llu MiB written, read and copied\n",
              static_cast<unsigned long long>(store.AccessCount.load()),
              static_cast<unsigned long long>((2 * capacity + count) >> 20));
  std::printf("%s\n", ok ? "selfcheck passed" : "selfcheck FAILED");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace orbelune

int main(int argc, char** argv) {
  int buffers = 6;
  if (argc == 3 && std::strcmp(argv[1], "--buffers") == 0) buffers = std::atoi(argv[2]);
  if (argc != 1 && !(argc == 3 && buffers >= 2)) {
    std::fprintf(stderr, "usage: orbelune-selfcheck [--buffers N]   (N >= 2, default 6)\n");
    return 1;
  }
  return orbelune::Run(buffers);
}
