// The compaction pass on a small simulated store: outcome, content after
// every move, the transfer-failure stop, and a randomized run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../support/free_list_access.h"
#include "defrag/defragmenter.h"
#include "defrag/status_line.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_os.h"
#include "store/store_check.h"
#include "tree/file_tree.h"
#include "tree/tree_check.h"

namespace orbelune {
namespace {

constexpr uint64_t U = kStoreGranule;  // layouts are given in 4096-byte units

class QuietView : public StoreView {
 public:
  void ShowMessage(const std::string&) override {}
  void SetDeviceLabel(const std::string&) override {}
};

std::vector<uint8_t> Pattern(uint64_t seed, size_t n) {
  std::vector<uint8_t> bytes(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

// A store of deviceBuffers + 3 chunks (four of them in cache slots), files
// placed by hand at given offsets, and their expected bytes.
struct Rig {
  explicit Rig(int deviceBuffers = 2) {
    StoreOptions options;
    options.MaxDeviceBytes = static_cast<uint64_t>(deviceBuffers) * ChunkSize;
    EXPECT_EQ(store.SetUpStore(options), SetupResult::kOk);
    tree.BuildRoot();
  }
  ~Rig() { tree.FreeItemTree(&tree.RootItem); }

  uint64_t Total() const { return store.Capacity(); }

  tfileitem* Dir(tfileitem* parent, const std::u16string& name) {
    auto* item = new tfileitem;
    item->Name = name;
    item->UpperName = UpperAscii(name);
    item->Kind = fkDirectory;
    FileTree::AppendChild(parent, item);
    return item;
  }

  // A store file at byte offset `at` owning `allocated` bytes, `size` of
  // them written with a pattern.
  tfileitem* File(tfileitem* parent, uint64_t at, uint64_t allocated, uint64_t size) {
    auto* item = new tfileitem;
    item->Name = u"f" + std::u16string(1, static_cast<char16_t>(u'a' + expected.size() % 26)) +
                 std::u16string(1, static_cast<char16_t>(u'0' + expected.size() / 26 % 10));
    item->UpperName = UpperAscii(item->Name);
    item->Kind = fkVram;
    item->Data = at;
    item->Allocated = allocated;
    item->Size = static_cast<int64_t>(size);
    FileTree::AppendChild(parent ? parent : &tree.RootItem, item);
    expected[item] = Pattern(expected.size() + 7, size);
    EXPECT_EQ(store.StoreWrite(expected[item].data(), at, size), STATUS_SUCCESS);
    return item;
  }

  void SetFree(const std::vector<std::pair<uint64_t, uint64_t>>& extents) {
    std::vector<uint64_t> starts, lengths;
    for (auto [start, length] : extents) {
      starts.push_back(start);
      lengths.push_back(length);
    }
    FreeListAccess::Set(store, std::move(starts), std::move(lengths));
  }

  // Every file reads back what was written, and the store is sound.
  void ExpectIntact() {
    for (auto& [item, bytes] : expected) {
      std::vector<uint8_t> got(bytes.size());
      ASSERT_EQ(store.StoreRead(item->Data, got.data(), got.size()), STATUS_SUCCESS);
      EXPECT_TRUE(got == bytes) << "content of the file at " << item->Data;
    }
    EXPECT_EQ(CheckTree(tree), "");
    EXPECT_EQ(CheckFreeList(store), "");
    EXPECT_EQ(CheckChunkInvariants(store), "");
  }

  void ExpectSingleFreeExtent(uint64_t start) {
    EXPECT_EQ(store.FreeExtents(), (std::vector<FreeExtent>{{start, Total() - start}}));
  }

  SimCl sim{{SimPlatform{"Sim Platform", {SimDevice{}}}}};
  FaultyCl cl{sim};  // faults are planned here
  SimOs os;
  QuietView view;
  VramStore store{cl, os, view};
  FileTree tree{store, os};
  std::map<tfileitem*, std::vector<uint8_t>> expected;
};

TEST(FindOwner, SearchesDepthFirstAndMatchesStoreFilesOnly) {
  Rig rig;
  tfileitem* dir = rig.Dir(&rig.tree.RootItem, u"d");
  tfileitem* deep = rig.File(dir, 100 * U, U, 10);
  tfileitem* top = rig.File(nullptr, 200 * U, U, 10);
  auto* ram = new tfileitem;
  ram->Kind = fkRam;
  ram->Data = 300 * U;  // a host address that happens to look like an offset
  FileTree::AppendChild(&rig.tree.RootItem, ram);

  EXPECT_EQ(FindOwner(&rig.tree.RootItem, 100 * U), deep);
  EXPECT_EQ(FindOwner(&rig.tree.RootItem, 200 * U), top);
  EXPECT_EQ(FindOwner(&rig.tree.RootItem, 300 * U), nullptr);
  EXPECT_EQ(FindOwner(dir, 200 * U), nullptr);
  EXPECT_EQ(FindOwner(top, 200 * U), top);
  ram->Kind = fkEmpty;  // let the rig's teardown skip the fake host block
  ram->Data = 0;
}

// Layouts from the edge cases, in units; the last free extent runs to the end.
TEST(CompactStore, LayoutsEndWithOneExtentAndIntactFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> files;  // start, allocated
    std::vector<std::pair<uint64_t, uint64_t>> gaps;   // before the final one
    uint64_t finalGapStart;
    std::vector<uint64_t> newStarts;
  };
  const std::vector<Case> cases = {
      {"second file slides into the gap", {{0, 100}, {200, 100}}, {{100, 100}}, 300, {0, 100}},
      {"touching unmerged extents",
       {{0, 100}, {300, 100}},
       {{100, 100}, {200, 100}},
       400,
       {0, 100}},
      {"files across chunk boundaries",
       {{0, 10}, {8100, 300}, {8500, 40}},
       {{10, 8090}, {8400, 100}},
       8540,
       {0, 10, 310}},
      {"overlapping move, larger than its gap", {{1, 8300}}, {{0, 1}}, 8301, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<tfileitem*> files;
    for (auto [start, units] : c.files)
      files.push_back(rig.File(nullptr, start * U, units * U, units * U - 100));
    std::vector<std::pair<uint64_t, uint64_t>> free;
    for (auto [start, units] : c.gaps) free.emplace_back(start * U, units * U);
    free.emplace_back(c.finalGapStart * U, rig.Total() - c.finalGapStart * U);
    rig.SetFree(free);
    ASSERT_EQ(CheckTree(rig.tree), "");

    ASSERT_EQ(CompactStore(rig.tree), STATUS_SUCCESS);
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i]->Data, c.newStarts[i] * U);
    uint64_t end = 0;
    for (tfileitem* f : files) end = std::max(end, f->Data + f->Allocated);
    rig.ExpectSingleFreeExtent(end);
    rig.ExpectIntact();
  }
}

TEST(CompactStore, FileEndingAtStoreEndMovesDown) {
  Rig rig;
  const uint64_t total = rig.Total();
  tfileitem* a = rig.File(nullptr, 0, 50 * U, 50 * U);
  tfileitem* last = rig.File(nullptr, total - 300 * U, 300 * U, 300 * U - 1);
  rig.SetFree({{50 * U, 10 * U}, {60 * U, total - 360 * U}});
  ASSERT_EQ(CompactStore(rig.tree), STATUS_SUCCESS);
  EXPECT_EQ(a->Data, 0u);
  EXPECT_EQ(last->Data, 50 * U);
  rig.ExpectSingleFreeExtent(350 * U);
  rig.ExpectIntact();
}

TEST(CompactStore, NestedAndHeldFilesMoveInOffsetOrder) {
  Rig rig;
  tfileitem* dir = rig.Dir(&rig.tree.RootItem, u"d");
  tfileitem* sub = rig.Dir(dir, u"s");
  // Tree order differs from offset order.
  tfileitem* c = rig.File(sub, 30 * U, 5 * U, 5 * U);
  tfileitem* b = rig.File(dir, 20 * U, 5 * U, 1);
  tfileitem* held = rig.File(nullptr, 40 * U, 5 * U, 4000);
  rig.tree.AcquireHandle(held);
  rig.tree.UnlinkItem(held);  // out of the namespace, still open
  rig.SetFree({{0, 20 * U}, {25 * U, 5 * U}, {35 * U, 5 * U}, {45 * U, rig.Total() - 45 * U}});

  ASSERT_EQ(CompactStore(rig.tree), STATUS_SUCCESS);
  EXPECT_EQ(b->Data, 0u);
  EXPECT_EQ(c->Data, 5 * U);
  EXPECT_EQ(held->Data, 10 * U);
  rig.ExpectSingleFreeExtent(15 * U);
  rig.ExpectIntact();
  rig.expected.erase(held);
  rig.tree.ReleaseHandle(held);
}

TEST(CompactStore, TransferFailureStopsWithStoreConsistent) {
  Rig rig(4);  // 7 chunks, 4 in slots: moves far down fetch from the device
  const uint64_t chunkUnits = ChunkSize / U;
  tfileitem* a = rig.File(nullptr, 0, 10 * U, 10 * U);
  tfileitem* b = rig.File(nullptr, 100 * U, 10 * U, 10 * U);
  tfileitem* c = rig.File(nullptr, 6 * chunkUnits * U, 10 * U, 10 * U);
  tfileitem* d = rig.File(nullptr, 6 * chunkUnits * U + 20 * U, 10 * U, 10 * U);
  rig.SetFree({{10 * U, 90 * U},
               {110 * U, 6 * chunkUnits * U - 110 * U},
               {6 * chunkUnits * U + 10 * U, 10 * U},
               {6 * chunkUnits * U + 30 * U, rig.Total() - 6 * chunkUnits * U - 30 * U}});
  // B's move stays in chunk 0; C's needs chunk 6 from the device: its fetch fails.
  uint8_t byte = 0;
  for (uint64_t chunk : {1, 2, 3, 0})  // slots now hold chunks 0 to 3; chunk 6 went back
    ASSERT_EQ(rig.store.StoreRead(chunk * ChunkSize, &byte, 1), STATUS_SUCCESS);
  rig.cl.Faults().FailNth(ClCall::kEnqueueReadBuffer, 1, kClOutOfHostMemory);

  EXPECT_EQ(CompactStore(rig.tree), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(a->Data, 0u);
  EXPECT_EQ(b->Data, 10 * U);
  EXPECT_EQ(c->Data, 6 * chunkUnits * U);
  EXPECT_EQ(d->Data, 6 * chunkUnits * U + 20 * U);
  EXPECT_EQ(rig.store.FreeExtentCount(), 3);
  rig.ExpectIntact();

  // A later pass finishes the job.
  ASSERT_EQ(CompactStore(rig.tree), STATUS_SUCCESS);
  EXPECT_EQ(c->Data, 20 * U);
  EXPECT_EQ(d->Data, 30 * U);
  rig.ExpectSingleFreeExtent(40 * U);
  rig.ExpectIntact();
}

TEST(CompactStore, FailedMoveOntoItsOwnSourceRefusesTheFile) {
  Rig rig(4);
  // The file sits on the device (chunk 6) just above a gap smaller than
  // itself: its move overlaps its source and goes through the spare buffer.
  // The second copy fails half way, tearing the bytes it was writing over
  // the source.
  const uint64_t at = 6 * ChunkSize;
  tfileitem* a = rig.File(nullptr, at + 5 * U, 10 * U, 10 * U);
  rig.SetFree({{at, 5 * U}, {at + 15 * U, rig.Total() - at - 15 * U}});
  rig.cl.Faults().FailNth(ClCall::kEnqueueCopyBuffer, 2, kClOutOfHostMemory);

  EXPECT_EQ(CompactStore(rig.tree), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(a->Data, at + 5 * U);
  std::vector<uint8_t> got(10 * U);
  EXPECT_EQ(rig.store.StoreRead(a->Data, got.data(), got.size()), STATUS_IO_DEVICE_ERROR);
  EXPECT_FALSE(rig.store.DeviceIsLost());  // one failure: the file, not the device
  // Given back, the range is new space again.
  rig.store.ReleaseExtent(a->Data, a->Allocated);
  EXPECT_FALSE(rig.store.RangeLost(a->Data, a->Allocated));
  rig.expected.clear();
}

TEST(CompactStore, BytesOwnedOutsideTheTreeAreNeverHandedOut) {
  Rig rig;
  tfileitem* a = rig.File(nullptr, 10 * U, 10 * U, 10 * U);
  // [20, 30) belongs to nothing the pass can see; the file above it stays.
  tfileitem* b = rig.File(nullptr, 30 * U, 10 * U, 10 * U);
  rig.SetFree({{0, 10 * U}, {40 * U, rig.Total() - 40 * U}});
  EXPECT_EQ(CompactStore(rig.tree), STATUS_SUCCESS);
  EXPECT_EQ(a->Data, 0u);
  EXPECT_EQ(b->Data, 30 * U);
  const std::vector<FreeExtent> free = rig.store.FreeExtents();
  ASSERT_EQ(free.size(), 2u);
  EXPECT_EQ(free[0].Start, 40 * U);
  EXPECT_EQ(free[1], (FreeExtent{10 * U, 10 * U}));
}

// Random growth, shrinking, migration and deletion through the tree, then a
// pass: every file's bytes and the extent accounting must survive.
TEST(CompactStore, RandomActivityThenDefragment) {
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(seed);
    Rig rig(2);
    std::mt19937 rng(seed);
    std::vector<tfileitem*> live;
    std::vector<tfileitem*> dirs = {&rig.tree.RootItem, rig.Dir(&rig.tree.RootItem, u"x"),
                                    rig.Dir(&rig.tree.RootItem, u"y")};
    for (int step = 0; step < 200; ++step) {
      const int action = static_cast<int>(rng() % 10);
      if (action < 5 || live.empty()) {
        auto* item = new tfileitem;
        item->Name = u"n" + std::u16string(1, static_cast<char16_t>(u'A' + step % 26)) +
                     std::u16string(1, static_cast<char16_t>(u'A' + step / 26));
        item->UpperName = UpperAscii(item->Name);
        FileTree::AppendChild(dirs[rng() % dirs.size()], item);
        const uint64_t size = 1 + rng() % (1024 * 1024);
        if (rig.tree.ResizeContent(item, size, ChunkSize) != STATUS_SUCCESS) {
          rig.tree.UnlinkItem(item);
          continue;
        }
        std::vector<uint8_t> bytes = Pattern(seed * 1000 + step, size);
        std::memcpy(item->RamBlock(), bytes.data(), size);
        item->Size = static_cast<int64_t>(size);
        rig.tree.MigrateOnClose(item);
        rig.expected[item] = bytes;
        live.push_back(item);
      } else if (action < 8) {
        const size_t i = rng() % live.size();
        rig.expected.erase(live[i]);
        rig.tree.UnlinkItem(live[i]);
        live.erase(live.begin() + static_cast<long>(i));
      } else {
        tfileitem* item = live[rng() % live.size()];
        const uint64_t size = 1 + rng() % static_cast<uint64_t>(item->Size);
        ASSERT_EQ(rig.tree.ResizeContent(item, size, ChunkSize), STATUS_SUCCESS);
        rig.expected[item].resize(size);
      }
    }
    for (auto it = rig.expected.begin(); it != rig.expected.end();) {
      if (it->first->Kind == fkRam) {  // small files stay in host memory
        EXPECT_EQ(std::memcmp(it->first->RamBlock(), it->second.data(), it->second.size()), 0);
        it = rig.expected.erase(it);
      } else {
        ++it;
      }
    }
    rig.ExpectIntact();
    const uint64_t freeBefore = rig.store.FreeBytes();
    ASSERT_EQ(CompactStore(rig.tree), STATUS_SUCCESS);
    EXPECT_EQ(rig.store.FreeBytes(), freeBefore);
    ASSERT_EQ(rig.store.FreeExtentCount(), 1);
    rig.ExpectSingleFreeExtent(rig.Total() - freeBefore);
    rig.ExpectIntact();
  }
}

TEST(StatusLine, Texts) {
  struct Case {
    uint64_t freeBytes;
    int32_t chunks, extents, lookups;
    const char* line;
  };
  const Case cases[] = {
      {12 * ChunkSize, 12, 1, 0,
       " Free: 384Mb of: 384Mb total - Fragmentation: 0 - GPU load: 0.00"},
      {(1 << 20) - 1, 12, 2, 1205,
       " Free: 0Mb of: 384Mb total - Fragmentation: 1 - GPU load: 12.05"},
      {5ull << 20, 3, 4, 7, " Free: 5Mb of: 96Mb total - Fragmentation: 3 - GPU load: 0.07"},
      {0, 3, 0, 100, " Free: 0Mb of: 96Mb total - Fragmentation: 0 - GPU load: 1.00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatStatusLine(c.freeBytes, c.chunks, c.extents, c.lookups), c.line);
  EXPECT_EQ(FormatTrayHint(12 * ChunkSize), "Free: 384Mb");
  EXPECT_EQ(FormatTrayHint((1 << 20) - 1), "Free: 0Mb");
}

}  // namespace
}  // namespace orbelune
