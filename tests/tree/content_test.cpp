// Content sizing: every transition between no storage, a host block and a
// store extent, the 4096 rounding, and the failures that must leave a file as
// it was.
#include <algorithm>
#include <limits>

#include "tree_fixture.h"

namespace orbelune::test {
namespace {

class ContentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(CheckTree(rig.tree), "");
    const SimOs::HostHeld held = rig.os.HostBlocks();
    EXPECT_EQ(held.misuses, 0u);
    EXPECT_EQ(held.bytes, rig.tree.HostBlockBytes());
  }

  tfileitem* File(const std::u16string& name) { return rig.Add(rig.Root(), name); }
  // A file holding `bytes` in the store at the best-fitting extent.
  tfileitem* StoreFile(const std::u16string& name, const std::vector<uint8_t>& bytes) {
    tfileitem* item = File(name);
    EXPECT_EQ(SetLength(rig.tree, item, bytes.size(), 0), STATUS_SUCCESS);
    EXPECT_EQ(item->Kind, fkVram);
    EXPECT_EQ(PutBytes(rig.tree, item, 0, bytes), STATUS_SUCCESS);
    return item;
  }
  // A host-block file holding `bytes`.
  tfileitem* RamFile(const std::u16string& name, const std::vector<uint8_t>& bytes) {
    tfileitem* item = File(name);
    EXPECT_EQ(SetLength(rig.tree, item, bytes.size(), ChunkSize), STATUS_SUCCESS);
    EXPECT_EQ(item->Kind, fkRam);
    EXPECT_EQ(PutBytes(rig.tree, item, 0, bytes), STATUS_SUCCESS);
    return item;
  }

  TreeRig rig;
};

TEST_F(ContentTest, GrowthFromEmptyAcrossBothLimits) {
  struct Case {
    uint64_t limit, n;
    uint32_t kind;
    uint64_t allocated;
  };
  const Case cases[] = {
      {ChunkSize, 1, fkRam, 1},
      {ChunkSize, ChunkSize, fkRam, ChunkSize},
      {ChunkSize, ChunkSize + 1, fkVram, ChunkSize + 4096},
      {SmallFileLimit, 8192, fkRam, 8192},
      {SmallFileLimit, 8193, fkVram, 12288},
      {SmallFileLimit, 12288, fkVram, 12288},
      {SmallFileLimit, 0, fkEmpty, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " n " << c.n);
    tfileitem* item = File(u"f");
    EXPECT_EQ(rig.tree.ResizeContent(item, c.n, c.limit), STATUS_SUCCESS);
    EXPECT_EQ(item->Kind, c.kind);
    EXPECT_EQ(item->Allocated, c.allocated);
    EXPECT_EQ(item->Size, 0) << "growth leaves Size to the caller";
    EXPECT_EQ(CheckTree(rig.tree), "");
    rig.tree.UnlinkItem(item);
  }
  EXPECT_EQ(rig.store.FreeBytes(), rig.store.Capacity());
}

TEST_F(ContentTest, HostBlockGrowsExactlyThenMigratesSizeBytes) {
  const std::vector<uint8_t> bytes = Pattern(1, 5000);
  tfileitem* item = RamFile(u"f", bytes);
  // Allocation beyond Size: the block grows, Size does not.
  EXPECT_EQ(rig.tree.ResizeContent(item, 9000, ChunkSize), STATUS_SUCCESS);
  EXPECT_EQ(item->Kind, fkRam);
  EXPECT_EQ(item->Allocated, 9000u);
  EXPECT_EQ(item->Size, 5000);
  // Between Size and Allocated nothing changes.
  const uint64_t block = item->Data;
  EXPECT_EQ(rig.tree.ResizeContent(item, 7000, ChunkSize), STATUS_SUCCESS);
  EXPECT_EQ(item->Data, block);
  EXPECT_EQ(item->Allocated, 9000u);

  // Mark the extent the file will get: only Size bytes may be copied over it.
  const std::vector<uint8_t> marker = Pattern(2, 12288);
  ASSERT_EQ(rig.store.StoreWrite(marker.data(), 0, marker.size()), STATUS_SUCCESS);
  EXPECT_EQ(rig.tree.ResizeContent(item, 12000, SmallFileLimit), STATUS_SUCCESS);
  EXPECT_EQ(item->Kind, fkVram);
  EXPECT_EQ(item->Data, 0u);
  EXPECT_EQ(item->Allocated, 12288u);
  EXPECT_EQ(GetBytes(rig.tree, item), bytes);
  std::vector<uint8_t> tail(12288 - 5000);
  ASSERT_EQ(rig.store.StoreRead(5000, tail.data(), tail.size()), STATUS_SUCCESS);
  EXPECT_EQ(tail, std::vector<uint8_t>(marker.begin() + 5000, marker.end()));
}

TEST_F(ContentTest, StoreShrinkGivesBackWholeGranules) {
  tfileitem* item = StoreFile(u"f", Pattern(3, 12000));
  ASSERT_EQ(item->Allocated, 12288u);
  // Same rounded size: only Size changes.
  EXPECT_EQ(rig.tree.ResizeContent(item, 9000, SmallFileLimit), STATUS_SUCCESS);
  EXPECT_EQ(item->Size, 9000);
  EXPECT_EQ(item->Allocated, 12288u);
  // 5000 keeps 8192; the 4096 bytes join the free extent at the old end.
  EXPECT_EQ(rig.tree.ResizeContent(item, 5000, SmallFileLimit), STATUS_SUCCESS);
  EXPECT_EQ(item->Size, 5000);
  EXPECT_EQ(item->Allocated, 8192u);
  EXPECT_EQ(FreeListOf(rig.store), (FreeList{{8192}, {rig.store.Capacity() - 8192}}));
  EXPECT_EQ(GetBytes(rig.tree, item), std::vector<uint8_t>(Pattern(3, 5000)));

  // With the space behind it taken, the tail becomes a new last entry.
  tfileitem* next = StoreFile(u"g", Pattern(4, 100));
  ASSERT_EQ(next->Data, 8192u);
  EXPECT_EQ(rig.tree.ResizeContent(item, 10, SmallFileLimit), STATUS_SUCCESS);
  EXPECT_EQ(item->Allocated, 4096u);
  EXPECT_EQ(FreeListOf(rig.store), (FreeList{{12288, 4096}, {rig.store.Capacity() - 12288, 4096}}));
}

TEST_F(ContentTest, ShrinkToZeroEmptiesAndLaterGrowthStartsFresh) {
  tfileitem* ram = RamFile(u"r", Pattern(5, 3000));
  tfileitem* vram = StoreFile(u"v", Pattern(6, 20000));
  for (tfileitem* item : {ram, vram}) {
    EXPECT_EQ(rig.tree.ResizeContent(item, 0, ChunkSize), STATUS_SUCCESS);
    EXPECT_EQ(item->Kind, fkEmpty);
    EXPECT_EQ(item->Data, 0u);
    EXPECT_EQ(item->Size, 0);
    EXPECT_EQ(item->Allocated, 0u);
  }
  EXPECT_EQ(rig.store.FreeBytes(), rig.store.Capacity());
  EXPECT_EQ(SetLength(rig.tree, ram, 100, ChunkSize), STATUS_SUCCESS);
  EXPECT_EQ(ram->Kind, fkRam);
  EXPECT_EQ(SetLength(rig.tree, vram, 100, 0), STATUS_SUCCESS);
  EXPECT_EQ(vram->Kind, fkVram);
  EXPECT_EQ(vram->Allocated, 4096u);
}

TEST_F(ContentTest, StoreGrowthInPlaceTakesAnExactFollowingGap) {
  tfileitem* a = StoreFile(u"a", Pattern(7, 12288));
  tfileitem* b = StoreFile(u"b", Pattern(8, 8000));
  tfileitem* c = StoreFile(u"c", Pattern(9, 100));
  ASSERT_EQ(b->Data, 12288u);
  rig.tree.UnlinkItem(b);  // a gap of exactly 8192 behind a
  ASSERT_EQ(rig.store.FreeExtentCount(), 2);
  EXPECT_EQ(SetLength(rig.tree, a, 20000, ChunkSize), STATUS_SUCCESS);
  EXPECT_EQ(a->Data, 0u);
  EXPECT_EQ(a->Allocated, 20480u);
  EXPECT_EQ(FreeListOf(rig.store), (FreeList{{c->Data + 4096}, {rig.store.Capacity() - 24576}}));
}

TEST_F(ContentTest, StoreGrowthRelocatesWithContentIntact) {
  const std::vector<uint8_t> bytes = Pattern(10, 12000);
  tfileitem* a = StoreFile(u"a", bytes);
  tfileitem* b = StoreFile(u"b", Pattern(11, 100));  // occupies the space behind a
  EXPECT_EQ(SetLength(rig.tree, a, 30000, ChunkSize), STATUS_SUCCESS);
  EXPECT_EQ(a->Data, b->Data + 4096);
  EXPECT_EQ(a->Allocated, 32768u);
  std::vector<uint8_t> head(bytes.size());
  ASSERT_EQ(rig.store.StoreRead(a->Data, head.data(), head.size()), STATUS_SUCCESS);
  EXPECT_EQ(head, bytes);
  // The old range is free again, as its own entry (nothing free touches it).
  EXPECT_EQ(FreeListOf(rig.store),
            (FreeList{{a->Data + 32768, 0}, {rig.store.Capacity() - a->Data - 32768, 12288}}));
}

TEST_F(ContentTest, NoRoomOrAbsurdLengthIsDiskFullAndChangesNothing) {
  const std::vector<uint8_t> bytes = Pattern(12, 4000);
  tfileitem* ram = RamFile(u"r", bytes);
  tfileitem* vram = StoreFile(u"v", bytes);
  tfileitem* empty = File(u"e");
  const uint64_t huge[] = {rig.store.Capacity() + 1,
                           static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1,
                           std::numeric_limits<uint64_t>::max() - 100};
  for (uint64_t n : huge) {
    SCOPED_TRACE(n);
    const FreeList before = FreeListOf(rig.store);
    for (tfileitem* item : {ram, vram, empty}) {
      const tfileitem copy = *item;
      EXPECT_EQ(rig.tree.ResizeContent(item, n, SmallFileLimit), STATUS_DISK_FULL);
      EXPECT_EQ(item->Kind, copy.Kind);
      EXPECT_EQ(item->Data, copy.Data);
      EXPECT_EQ(item->Size, copy.Size);
      EXPECT_EQ(item->Allocated, copy.Allocated);
    }
    EXPECT_EQ(FreeListOf(rig.store), before);
  }
  EXPECT_EQ(GetBytes(rig.tree, ram), bytes);
  EXPECT_EQ(GetBytes(rig.tree, vram), bytes);
}

// Host blocks take drive space as extents do, so that the drive's size bounds
// the host memory its files hold: on a full drive no growth of either kind is
// had, and none changes anything.
TEST_F(ContentTest, HostBlocksAndExtentsShareTheDrivesCapacity) {
  tfileitem* ram = RamFile(u"r", Pattern(42, 9000));
  tfileitem* vram = StoreFile(u"v", Pattern(43, 4096));
  EXPECT_EQ(rig.tree.HostBlockSpace(), 12288u);
  EXPECT_EQ(rig.tree.FreeBytes(), rig.store.Capacity() - 12288 - 4096);
  tfileitem* filler = File(u"filler");
  ASSERT_EQ(SetLength(rig.tree, filler, rig.tree.FreeBytes() - 4096, 0), STATUS_SUCCESS);
  ASSERT_EQ(rig.tree.FreeBytes(), 4096u);
  // The store alone would still give each of these the host block's space.
  ASSERT_EQ(rig.store.FreeBytes(), 4096u + 12288);

  tfileitem* empty = File(u"e");
  struct Case {
    const char* name;
    tfileitem* item;
    uint64_t n, limit;
  } cases[] = {
      {"new host block", empty, 4097, ChunkSize},
      {"new small file", empty, 5000, SmallFileLimit},
      {"host block growth", ram, 16385, ChunkSize},
      {"extent growth", vram, 12288, SmallFileLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tfileitem copy = *c.item;
    const FreeList before = FreeListOf(rig.store);
    EXPECT_EQ(rig.tree.ResizeContent(c.item, c.n, c.limit), STATUS_DISK_FULL);
    EXPECT_EQ(c.item->Kind, copy.Kind);
    EXPECT_EQ(c.item->Data, copy.Data);
    EXPECT_EQ(c.item->Allocated, copy.Allocated);
    EXPECT_EQ(FreeListOf(rig.store), before);
    EXPECT_EQ(rig.tree.FreeBytes(), 4096u);
  }
  // What is left is had, to the last byte, and then nothing more.
  ASSERT_EQ(SetLength(rig.tree, empty, 4096, ChunkSize), STATUS_SUCCESS);
  EXPECT_EQ(rig.tree.FreeBytes(), 0u);
  tfileitem* tiny = File(u"tiny");
  EXPECT_EQ(rig.tree.ResizeContent(tiny, 1, ChunkSize), STATUS_DISK_FULL);
  EXPECT_EQ(tiny->Kind, fkEmpty);
  EXPECT_EQ(rig.tree.HostBlockSpace(), 12288u + 4096);
  // Growth within the space a file has needs nothing more, and a move into
  // the store takes the space its host block gives back.
  ASSERT_EQ(SetLength(rig.tree, ram, 12288, ChunkSize), STATUS_SUCCESS);
  rig.tree.MigrateOnClose(ram);
  EXPECT_EQ(ram->Kind, fkVram);
  EXPECT_EQ(rig.tree.FreeBytes(), 0u);
  std::vector<uint8_t> expected = Pattern(42, 9000);
  expected.resize(12288, 0);
  EXPECT_EQ(GetBytes(rig.tree, ram), expected);
  // Space given back is free again.
  rig.tree.UnlinkItem(filler);
  EXPECT_EQ(rig.tree.FreeBytes(), rig.store.Capacity() - 12288 - 4096 - 4096);
}

TEST_F(ContentTest, HostMemoryExhaustionKeepsTheFile) {
  const std::vector<uint8_t> bytes = Pattern(13, 3000);
  tfileitem* ram = RamFile(u"r", bytes);
  tfileitem* empty = File(u"e");
  rig.os.HostAllocsToRefuse = -1;
  const uint64_t block = ram->Data;
  EXPECT_EQ(rig.tree.ResizeContent(ram, 6000, ChunkSize), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ram->Data, block);
  EXPECT_EQ(ram->Allocated, 3000u);
  EXPECT_EQ(GetBytes(rig.tree, ram), bytes);
  EXPECT_EQ(rig.tree.ResizeContent(empty, 10, ChunkSize), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(empty->Kind, fkEmpty);
  // A shrink that cannot be had keeps the longer block and still shortens.
  EXPECT_EQ(rig.tree.ResizeContent(ram, 1000, ChunkSize), STATUS_SUCCESS);
  EXPECT_EQ(ram->Size, 1000);
  EXPECT_EQ(GetBytes(rig.tree, ram), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000));
  rig.os.HostAllocsToRefuse = 0;
}

// Fills chunks 0..3, which sit in the cache slots, so the next extent lies in
// a chunk that must be fetched from the device.
tfileitem* FillSlottedChunks(TreeRig& rig) {
  tfileitem* big = rig.Add(rig.Root(), u"big");
  EXPECT_EQ(SetLength(rig.tree, big, 4 * ChunkSize, 0), STATUS_SUCCESS);
  return big;
}

TEST_F(ContentTest, FailedTransferOnMigrationLeavesTheFileInHostMemory) {
  FillSlottedChunks(rig);
  const std::vector<uint8_t> bytes = Pattern(14, 10000);
  tfileitem* item = RamFile(u"f", bytes);
  const uint64_t block = item->Data;
  const FreeList before = FreeListOf(rig.store);

  rig.cl.Faults().FailAlways(ClCall::kEnqueueWriteBuffer, kClOutOfHostMemory);
  EXPECT_EQ(rig.tree.ResizeContent(item, 40000, SmallFileLimit), STATUS_IO_DEVICE_ERROR);
  rig.tree.MigrateOnClose(item);
  rig.cl.Faults().Clear();

  EXPECT_EQ(item->Kind, fkRam);
  EXPECT_EQ(item->Data, block);
  EXPECT_EQ(GetBytes(rig.tree, item), bytes);
  EXPECT_EQ(FreeListOf(rig.store), before);
}

TEST_F(ContentTest, FailedTransferOnRelocationLeavesTheExtent) {
  const std::vector<uint8_t> bytes = Pattern(15, 6000);
  tfileitem* item = StoreFile(u"f", bytes);
  tfileitem* big = rig.Add(rig.Root(), u"big");  // fills the rest of the slotted chunks
  ASSERT_EQ(SetLength(rig.tree, big, 4 * ChunkSize - 8192, 0), STATUS_SUCCESS);
  const FreeList before = FreeListOf(rig.store);
  const tfileitem copy = *item;

  rig.cl.Faults().FailAlways(ClCall::kEnqueueWriteBuffer, kClOutOfHostMemory);
  EXPECT_EQ(rig.tree.ResizeContent(item, 100000, SmallFileLimit), STATUS_IO_DEVICE_ERROR);
  rig.cl.Faults().Clear();

  EXPECT_EQ(item->Data, copy.Data);
  EXPECT_EQ(item->Allocated, copy.Allocated);
  EXPECT_EQ(FreeListOf(rig.store), before);
  EXPECT_EQ(GetBytes(rig.tree, item), bytes);
  // Once the device answers again the same growth relocates.
  EXPECT_EQ(rig.tree.ResizeContent(item, 100000, SmallFileLimit), STATUS_SUCCESS);
  EXPECT_EQ(item->Data, 4 * ChunkSize);
}

TEST_F(ContentTest, MigrateOnCloseAboveSmallFileLimitOnly) {
  tfileitem* small = RamFile(u"s", Pattern(16, 8192));
  tfileitem* large = RamFile(u"l", Pattern(17, 8193));
  tfileitem* stays = RamFile(u"x", Pattern(18, 9000));
  rig.tree.MigrateOnClose(small);
  rig.tree.MigrateOnClose(large);
  EXPECT_EQ(small->Kind, fkRam);
  EXPECT_EQ(large->Kind, fkVram);
  EXPECT_EQ(large->Allocated, 12288u);
  EXPECT_EQ(GetBytes(rig.tree, large), Pattern(17, 8193));

  // No extent of 12288 bytes left: the file quietly stays in host memory. Its
  // space is kept for it, but only in pieces: holes of 8192 bytes between
  // store files, and as much again at the end.
  std::vector<tfileitem*> holes;
  for (const char16_t* name : {u"h1", u"h2"}) {
    holes.push_back(StoreFile(name, Pattern(40, 8192)));
    StoreFile(std::u16string(name) + u"after", Pattern(41, 4096));
  }
  for (tfileitem* hole : holes) rig.tree.UnlinkItem(hole);
  tfileitem* filler = File(u"filler");
  ASSERT_EQ(SetLength(rig.tree, filler, rig.tree.FreeBytes() - 4096, 0), STATUS_SUCCESS);
  ASSERT_EQ(FreeListOf(rig.store).lengths, (std::vector<uint64_t>{8192, 8192, 8192}));
  rig.tree.MigrateOnClose(stays);
  EXPECT_EQ(stays->Kind, fkRam);
  EXPECT_EQ(GetBytes(rig.tree, stays), Pattern(18, 9000));
}

TEST_F(ContentTest, DirectoriesNeverGainContent) {
  tfileitem* dir = rig.Add(rig.Root(), u"d", fkDirectory);
  for (uint64_t n : {uint64_t{0}, uint64_t{100}, uint64_t{1} << 40}) {
    EXPECT_EQ(rig.tree.ResizeContent(dir, n, ChunkSize), STATUS_SUCCESS);
    EXPECT_EQ(dir->Kind, fkDirectory);
    EXPECT_EQ(dir->Data, 0u);
    EXPECT_EQ(dir->Size, 0);
    EXPECT_EQ(dir->Allocated, 0u);
  }
  rig.tree.MigrateOnClose(dir);
  EXPECT_EQ(dir->Kind, fkDirectory);
}

TEST_F(ContentTest, ReleaseContentEmptiesFilesAndWholeSubtrees) {
  rig.tree.CoarseNow = 1;  // the status line's clock; stamps come from the system clock
  tfileitem* file = StoreFile(u"f", Pattern(19, 50000));
  rig.os.FileTime = 777;
  rig.tree.ReleaseContent(file);
  EXPECT_EQ(file->Kind, fkEmpty);
  EXPECT_EQ(file->Size, 0);
  EXPECT_EQ(file->LastAccessTime, 777u);
  EXPECT_EQ(file->LastWriteTime, 777u);
  EXPECT_EQ(file->ChangeTime, 777u);

  tfileitem* dir = rig.Add(rig.Root(), u"d", fkDirectory);
  tfileitem* sub = rig.Add(dir, u"sub", fkDirectory);
  rig.Add(sub, u"deep");
  tfileitem* inRam = rig.Add(sub, u"ram");
  ASSERT_EQ(SetLength(rig.tree, inRam, 100, ChunkSize), STATUS_SUCCESS);
  tfileitem* inStore = rig.Add(dir, u"store");
  ASSERT_EQ(SetLength(rig.tree, inStore, 100000, 0), STATUS_SUCCESS);

  rig.tree.ReleaseContent(dir);
  EXPECT_EQ(dir->Kind, fkDirectory);
  EXPECT_TRUE(dir->Children.empty());
  EXPECT_EQ(dir->Name, u"d");
  EXPECT_EQ(rig.store.FreeBytes(), rig.store.Capacity());

  // The whole tree at exit: the root stays, empty and nameless.
  rig.tree.FreeItemTree(rig.Root());
  EXPECT_TRUE(rig.Root()->Children.empty());
  EXPECT_EQ(rig.Root()->Name, u"");
  EXPECT_EQ(rig.Root()->Kind, fkDirectory);
  EXPECT_EQ(rig.Root()->Parent, rig.Root());
}

// Bytes that became part of a file without a write read as zeros, whatever
// its storage still holds from before: after shrinking and growing in place,
// in host memory and in the store (slots and device alike), and around a
// later write past them, whose gap must become real zeros.
TEST_F(ContentTest, GrownBytesReadAsZerosAfterShrinkAndGrow) {
  struct Case {
    const char* name;
    bool onDevice;  // the store file's chunk is not in a slot
    uint64_t limit, size, shrink, grow, writeAt;
  } cases[] = {
      {"store, shrunk below its extent", false, 0, 100000, 5000, 90000, 60000},
      {"store, on the device", true, 0, 100000, 5000, 90000, 60000},
      {"store, same granule", false, 0, 6000, 5000, 6000, 5500},
      {"store, shrunk to nothing", true, 0, 50000, 0, 50000, 40000},
      {"host block", false, ChunkSize, 20000, 300, 15000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeRig local;
    tfileitem* big = nullptr;
    if (c.onDevice) big = FillSlottedChunks(local);
    tfileitem* item = local.Add(local.Root(), u"f");
    const std::vector<uint8_t> old = Pattern(30, c.size);
    ASSERT_EQ(SetLength(local.tree, item, c.size, c.limit), STATUS_SUCCESS);
    ASSERT_EQ(PutBytes(local.tree, item, 0, old), STATUS_SUCCESS);
    ASSERT_EQ(SetLength(local.tree, item, c.shrink, c.limit), STATUS_SUCCESS);
    ASSERT_EQ(SetLength(local.tree, item, c.grow, c.limit), STATUS_SUCCESS);
    std::vector<uint8_t> expected(old.begin(), old.begin() + c.shrink);
    expected.resize(c.grow, 0);
    EXPECT_EQ(GetBytes(local.tree, item), expected);

    const std::vector<uint8_t> bytes = Pattern(31, 10);
    ASSERT_EQ(PutBytes(local.tree, item, c.writeAt, bytes), STATUS_SUCCESS);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + c.writeAt);
    EXPECT_EQ(GetBytes(local.tree, item), expected);
    EXPECT_EQ(CheckTree(local.tree), "");
    if (big) local.tree.UnlinkItem(big);
  }
}

// Growth of any size moves no byte anywhere; a write far past the end fills
// the gap on the device and sends only its own bytes across the bus.
TEST_F(ContentTest, GrowthCostsNothingAndGapsFillOnTheDevice) {
  TreeRig large(12);  // 15 chunks, 11 on the device
  tfileitem* item = large.Add(large.Root(), u"f");
  const SimCl::Traffic before = *large.Moved();
  ASSERT_EQ(SetLength(large.tree, item, 10 * ChunkSize, SmallFileLimit), STATUS_SUCCESS);
  EXPECT_EQ(large.Moved()->Bus() + large.Moved()->onDevice, before.Bus() + before.onDevice);

  const std::vector<uint8_t> bytes = Pattern(32, 4096);
  ASSERT_EQ(PutBytes(large.tree, item, 10 * ChunkSize - 4096, bytes), STATUS_SUCCESS);
  EXPECT_EQ(large.Moved()->Bus(), before.Bus() + bytes.size());
  EXPECT_EQ(large.Moved()->onDevice, before.onDevice + 6 * ChunkSize - 4096);  // chunks 4..9
  EXPECT_EQ(item->ZeroFrom, kAllReal);
  std::vector<uint8_t> got(8192);
  ASSERT_EQ(large.tree.ReadContent(item, 5 * ChunkSize - 4096, got.data(), 8192), STATUS_SUCCESS);
  EXPECT_EQ(std::count(got.begin(), got.end(), 0), 8192);
  ASSERT_EQ(large.tree.ReadContent(item, 10 * ChunkSize - 4096, got.data(), 4096), STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin()));
}

// A failed gap fill or write answers a device error and changes what the
// file reads as nowhere: the range past the old real bytes still reads zeros.
TEST_F(ContentTest, FailedGapFillOrWriteLeavesTheFileAsItWas) {
  FillSlottedChunks(rig);
  const std::vector<uint8_t> bytes = Pattern(33, 10000);
  tfileitem* item = StoreFile(u"f", bytes);
  ASSERT_EQ(SetLength(rig.tree, item, 200000, 0), STATUS_SUCCESS);
  std::vector<uint8_t> expected = bytes;
  expected.resize(200000, 0);
  for (ClCall call : {ClCall::kEnqueueFillBuffer, ClCall::kEnqueueWriteBuffer}) {
    rig.cl.Faults().FailNth(call, 1, kClOutOfHostMemory);
    EXPECT_EQ(PutBytes(rig.tree, item, 150000, Pattern(34, 5000)), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(GetBytes(rig.tree, item), expected);
  }
  ASSERT_EQ(PutBytes(rig.tree, item, 150000, Pattern(34, 5000)), STATUS_SUCCESS);
  const std::vector<uint8_t> written = Pattern(34, 5000);
  std::copy(written.begin(), written.end(), expected.begin() + 150000);
  EXPECT_EQ(GetBytes(rig.tree, item), expected);
}

// What a FUSE reply or a spliced write does with the bytes: the sink keeps
// each piece (by address where it has one), the source hands out its bytes
// in order. Either may give up after a number of pieces.
struct Gatherer final : ContentSink {
  std::vector<uint8_t> bytes;
  int referred = 0, rooms = 0, giveUpAt = -1;
  std::vector<std::vector<uint8_t>> lent;
  bool Refer(const void* at, uint64_t n) override {
    if (referred++ == giveUpAt) return false;
    const auto* from = static_cast<const uint8_t*>(at);
    bytes.insert(bytes.end(), from, from + n);
    return true;
  }
  void* Room(uint64_t n) override {
    ++rooms;
    lent.emplace_back(n);
    return lent.back().data();
  }
};

struct Feeder final : ContentSource {
  explicit Feeder(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  std::vector<uint8_t> bytes;
  size_t at = 0;
  int taken = 0, giveUpAt = -1;
  bool Take(void* to, uint64_t n) override {
    if (taken++ == giveUpAt || at + n > bytes.size()) return false;
    std::copy(bytes.begin() + at, bytes.begin() + at + n, static_cast<uint8_t*>(to));
    at += n;
    return true;
  }
};

// Sinks and sources see the stored bytes themselves where the store maps
// its buffers (no transfer, no room of the sink's), and go through host
// memory of their own elsewhere, across chunk edges and past ZeroFrom.
TEST_F(ContentTest, SinksAndSourcesReachTheStoredBytesOnEveryPath) {
  struct Case {
    const char* name;
    bool mapped;
    uint64_t limit, size, grownTo, at, n;
  } cases[] = {
      {"mapped store, across a chunk edge", true, 0, ChunkSize + 8192, ChunkSize + 8192,
       ChunkSize - 5000, 9000},
      {"mapped store, into grown zeros", true, 0, 20000, 3 * ChunkSize, ChunkSize - 100, 300},
      {"store by transfers, across a chunk edge", false, 0, ChunkSize + 8192, ChunkSize + 8192,
       ChunkSize - 5000, 9000},
      {"store by transfers, into grown zeros", false, 0, 20000, 200000, 19000, 3000},
      {"host block", false, ChunkSize, 6000, 7000, 5000, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeRig local(3, false, c.mapped);
    ASSERT_EQ(local.store.BuffersMapped(), c.mapped);
    tfileitem* item = local.Add(local.Root(), u"f");
    std::vector<uint8_t> expected = Pattern(40, c.size);
    ASSERT_EQ(SetLength(local.tree, item, c.size, c.limit), STATUS_SUCCESS);
    ASSERT_EQ(PutBytes(local.tree, item, 0, expected), STATUS_SUCCESS);
    ASSERT_EQ(SetLength(local.tree, item, c.grownTo, c.limit), STATUS_SUCCESS);
    expected.resize(c.grownTo, 0);

    // Reads first, so the zeros past the real bytes are read as well.
    const uint64_t bus = local.Moved()->Bus();
    Gatherer read;
    ASSERT_EQ(local.tree.ReadContentTo(item, c.at, c.n, read), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(read.bytes.begin(), read.bytes.end(), expected.begin() + c.at));
    EXPECT_EQ(read.bytes.size(), c.n);

    Feeder feed(Pattern(41, c.n));
    ASSERT_EQ(local.tree.WriteContentFrom(item, c.at, feed, c.n), STATUS_SUCCESS);
    std::copy(feed.bytes.begin(), feed.bytes.end(), expected.begin() + c.at);
    EXPECT_EQ(GetBytes(local.tree, item), expected);
    if (c.mapped) {
      EXPECT_EQ(read.rooms, 0);
      EXPECT_EQ(local.Moved()->Bus(), bus);
    }

    // A sink or source that gives up is a failure; what the file reads as
    // outside the written range stays, and past the real bytes stays zero.
    Gatherer quitter;
    quitter.giveUpAt = 0;
    EXPECT_EQ(local.tree.ReadContentTo(item, c.at, c.n, quitter), STATUS_INSUFFICIENT_RESOURCES);
    const uint64_t realBefore = FileTree::RealBytes(item);
    Feeder broken(Pattern(42, c.n));
    broken.giveUpAt = 0;
    const uint64_t past = std::min<uint64_t>(c.grownTo - 10, realBefore + 1000);
    if (past > realBefore) {
      EXPECT_EQ(local.tree.WriteContentFrom(item, past, broken, 10), STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(GetBytes(local.tree, item), expected);
    }
    EXPECT_EQ(CheckTree(local.tree), "");
  }
}

}  // namespace
}  // namespace orbelune::test
