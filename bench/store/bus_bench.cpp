// Bus amplification: the bytes that cross between host memory and the device
// per byte a caller reads or writes, as the simulated runtime counts them
// (what a real GPU would move over PCIe), for a file four times the size of
// the cache slots; and the bus bytes of a defragmentation pass whose moves
// stay on the device. Counts bytes, times nothing.
//
// The file lies behind a filler that takes the chunks the slots hold at
// start, so none of it begins in a slot. Writes go as the write callback
// sends them (growth, then the bytes); reads as the read callback does.
//
//   bus_bench [--big-buffer]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "defrag/defragmenter.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_os.h"
#include "tree/file_tree.h"

namespace orbelune {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kPage = 4096;

class QuietView : public StoreView {
 public:
  void ShowMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  void SetDeviceLabel(const std::string&) override {}
};

void Check(NTSTATUS status, const char* what) {
  if (status == STATUS_SUCCESS) return;
  std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(status));
  std::exit(1);
}

struct Rig {
  explicit Rig(bool big) {
    StoreOptions options;
    options.BigBuffer = big;
    const uint64_t slots = big ? 8 : 4;
    // The filler, the file, room for the defragmentation files, the spare.
    options.MaxDeviceBytes = (slots + 4 * slots + 4 + 1) * ChunkSize;
    if (store.SetUpStore(options) != SetupResult::kOk) std::exit(1);
  }

  tfileitem* NewFile(const std::u16string& name) {
    auto* item = new tfileitem;
    item->Name = name;
    item->UpperName = UpperAscii(name);
    FileTree::AppendChild(&tree.RootItem, item);
    return item;
  }

  // As WriteFile does: growth first, then the bytes.
  void Write(tfileitem* item, uint64_t offset, const uint8_t* bytes, uint64_t n) {
    const uint64_t end = offset + n;
    if (end > static_cast<uint64_t>(item->Size)) {
      Check(tree.ResizeContent(item, end, ChunkSize), "growth");
      FileTree::SetSize(item, end);
    }
    Check(tree.WriteContent(item, offset, bytes, n), "write");
  }
  void Read(tfileitem* item, uint64_t offset, uint8_t* bytes, uint64_t n) {
    Check(tree.ReadContent(item, offset, bytes, n), "read");
  }

  SimCl sim{{SimPlatform{"Sim Platform", {SimDevice{}}}}};
  SimOs os;
  QuietView view;
  VramStore store{sim, os, view};
  FileTree tree{store, os};
};

bool Report(const char* name, uint64_t user, const SimCl::Traffic& before,
            const SimCl::Traffic& after, double goal) {
  const uint64_t bus = after.Bus() - before.Bus();
  const double ratio = user ? static_cast<double>(bus) / static_cast<double>(user) : 0.0;
  const bool met = user ? ratio <= goal : bus == 0;
  std::printf(
      "%-36s user %8.1f MiB  bus %8.1f MiB  device-local %8.1f MiB  bytes/byte %5.3f"
      "  goal <= %.2f  %s\n",
      name, static_cast<double>(user) / kMiB, static_cast<double>(bus) / kMiB,
      static_cast<double>(after.onDevice - before.onDevice) / kMiB, ratio, goal,
      met ? "met" : "MISSED");
  return met;
}

bool Run(bool big) {
  Rig rig(big);
  const uint64_t cache = static_cast<uint64_t>(rig.store.SlotCount) * ChunkSize;
  const uint64_t fileBytes = 4 * cache;
  std::printf("%d slots (%llu MiB of cache), a file of %llu MiB\n", rig.store.SlotCount,
              static_cast<unsigned long long>(cache / kMiB),
              static_cast<unsigned long long>(fileBytes / kMiB));

  tfileitem* filler = rig.NewFile(u"filler");
  Check(rig.tree.ResizeContent(filler, cache, SmallFileLimit), "filler");
  FileTree::SetSize(filler, cache);

  std::vector<uint8_t> block(kMiB, 0x5A);
  tfileitem* file = rig.NewFile(u"file");
  bool met = true;
  auto pass = [&](const char* name, double goal, auto&& body, uint64_t user) {
    const SimCl::Traffic before = rig.sim.Moved;
    body();
    met &= Report(name, user, before, rig.sim.Moved, goal);
  };

  pass(
      "sequential 1 MiB writes, new file", 1.05,
      [&] {
        for (uint64_t at = 0; at < fileBytes; at += kMiB) rig.Write(file, at, block.data(), kMiB);
        rig.tree.MigrateOnClose(file);
      },
      fileBytes);
  pass(
      "sequential 1 MiB writes, overwrite", 1.05,
      [&] {
        for (uint64_t at = 0; at < fileBytes; at += kMiB) rig.Write(file, at, block.data(), kMiB);
      },
      fileBytes);
  pass(
      "sequential 1 MiB reads", 1.05,
      [&] {
        for (uint64_t at = 0; at < fileBytes; at += kMiB) rig.Read(file, at, block.data(), kMiB);
      },
      fileBytes);

  // Random pages over the whole file, four times its length in all.
  const uint64_t pages = fileBytes / kPage, randomOps = 4 * pages;
  std::mt19937_64 rng(20261216);
  pass(
      "random 4 KiB reads", 2.0,
      [&] {
        for (uint64_t i = 0; i < randomOps; ++i)
          rig.Read(file, rng() % pages * kPage, block.data(), kPage);
      },
      randomOps * kPage);
  pass(
      "random 4 KiB writes", 2.0,
      [&] {
        for (uint64_t i = 0; i < randomOps; ++i)
          rig.Write(file, rng() % pages * kPage, block.data(), kPage);
      },
      randomOps * kPage);

  // A working set half the size of the cache, read again and again: its
  // chunks earn their slots, after which reads move nothing.
  const uint64_t hotPages = cache / 2 / kPage, hotOps = 16 * hotPages;
  pass(
      "random 4 KiB reads, half-cache set", 2.0,
      [&] {
        for (uint64_t i = 0; i < hotOps; ++i)
          rig.Read(file, cache + rng() % hotPages * kPage, block.data(), kPage);
      },
      hotOps * kPage);

  // Files of 8 MiB behind the big one, every other one deleted: every move
  // of the pass runs between chunks on the device.
  std::vector<tfileitem*> small;
  for (int i = 0; i < 12; ++i) {
    tfileitem* item = rig.NewFile(u"s" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
    for (uint64_t at = 0; at < 8 * kMiB; at += kMiB) rig.Write(item, at, block.data(), kMiB);
    rig.tree.MigrateOnClose(item);
    small.push_back(item);
  }
  for (size_t i = 0; i < small.size(); i += 2) rig.tree.UnlinkItem(small[i]);
  CompactionStats stats;
  pass(
      "defragmentation pass", 0.0, [&] { Check(CompactStore(rig.tree, &stats), "pass"); }, 0);
  std::printf("  (%u files moved, %.1f MiB copied)\n\n", stats.FilesMoved,
              static_cast<double>(stats.BytesCopied) / kMiB);
  return met;
}

}  // namespace
}  // namespace orbelune

int main(int argc, char* argv[]) {
  const bool big = argc > 1 && std::strcmp(argv[1], "--big-buffer") == 0;
  return orbelune::Run(big) ? 0 : 1;
}
