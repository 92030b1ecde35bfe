// Handle lifetime: an item taken out of the namespace lives on, with its
// bytes, for the handles that still hold it, and is freed with the last one.
#include "tree_fixture.h"

namespace orbelune::test {
namespace {

class LifetimeTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(CheckTree(rig.tree), ""); }

  tfileitem* FileWith(tfileitem* dir, const std::u16string& name, size_t length, uint64_t seed,
                      uint64_t limit) {
    tfileitem* item = rig.Add(dir, name);
    EXPECT_EQ(SetLength(rig.tree, item, length, limit), STATUS_SUCCESS);
    EXPECT_EQ(PutBytes(rig.tree, item, 0, Pattern(seed, length)), STATUS_SUCCESS);
    return item;
  }

  TreeRig rig;
};

TEST_F(LifetimeTest, UnlinkedButHeldFileKeepsItsBytesUntilTheLastRelease) {
  for (uint64_t limit : {ChunkSize, uint64_t{0}}) {  // host block, then store extent
    SCOPED_TRACE(limit);
    tfileitem* item = FileWith(rig.Root(), u"f", 20000, 1, limit);
    rig.tree.AcquireHandle(item);
    rig.tree.AcquireHandle(item);
    rig.tree.UnlinkItem(item);
    EXPECT_TRUE(rig.Root()->Children.empty());
    EXPECT_TRUE(item->Unlinked);
    EXPECT_EQ(item->Parent, nullptr);
    EXPECT_EQ(rig.tree.LookupPath(u"\\F").status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(CheckTree(rig.tree), "");

    // Its handles still resolve to it, read it and grow it.
    DOKAN_FILE_INFO info{};
    info.Context = reinterpret_cast<uint64_t>(item);
    EXPECT_EQ(rig.tree.HandleItem(u"\\F", &info), item);
    EXPECT_EQ(GetBytes(rig.tree, item), Pattern(1, 20000));
    EXPECT_EQ(SetLength(rig.tree, item, 30000, limit), STATUS_SUCCESS);
    EXPECT_EQ(CheckTree(rig.tree), "");

    rig.tree.MigrateOnClose(item);  // pointless for a file about to go
    EXPECT_EQ(item->Kind, limit ? fkRam : fkVram);
    rig.tree.ReleaseHandle(item);
    EXPECT_EQ(rig.tree.Detached().size(), 1u);
    rig.tree.ReleaseHandle(item);  // the last one frees it (ASan sees any leak)
    EXPECT_TRUE(rig.tree.Detached().empty());
    EXPECT_EQ(rig.store.FreeBytes(), rig.store.Capacity());
  }
}

// A file whose lost bytes come back as they were saved: with handles that
// must not go on unaware, a new record takes its place (order, names,
// serial) and the old one answers an error to every content call until its
// last handle goes; without, the bytes move into the file itself.
TEST_F(LifetimeTest, ReloadedBytesSupersedeAHeldFileOrMoveIntoIt) {
  struct Anywhere final : ContentSink, ContentSource {
    bool Refer(const void*, uint64_t) override { return true; }
    void* Room(uint64_t) override { return nullptr; }
    bool Take(void*, uint64_t) override { return true; }
  } anywhere;
  tfileitem* before = FileWith(rig.Root(), u"a", 100, 4, 0);
  tfileitem* held = FileWith(rig.Root(), u"f", 20000, 5, 0);
  tfileitem* after = FileWith(rig.Root(), u"z", 20000, 6, 0);
  const uint64_t serial = held->Serial;
  auto reloaded = [&](uint64_t seed) {
    auto* from = new tfileitem;
    EXPECT_EQ(SetLength(rig.tree, from, 300, 0), STATUS_SUCCESS);
    EXPECT_EQ(PutBytes(rig.tree, from, 0, Pattern(seed, 300)), STATUS_SUCCESS);
    return from;
  };

  rig.tree.AcquireHandle(held);
  tfileitem* fresh = reloaded(7);
  rig.tree.Supersede(held, fresh);
  EXPECT_EQ(rig.Root()->Children, (std::vector<tfileitem*>{before, fresh, after}));
  EXPECT_EQ(rig.tree.LookupPath(u"\\F").item, fresh);
  EXPECT_EQ(fresh->Name, u"f");
  EXPECT_EQ(fresh->Serial, serial);
  EXPECT_NE(held->Serial, serial);
  EXPECT_EQ(GetBytes(rig.tree, fresh), Pattern(7, 300));
  EXPECT_TRUE(held->Superseded && held->Unlinked);
  uint8_t byte = 0;
  EXPECT_EQ(rig.tree.ReadContent(held, 0, &byte, 1), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(rig.tree.WriteContent(held, 0, &byte, 1), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(rig.tree.ReadContentTo(held, 0, 1, anywhere), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(rig.tree.WriteContentFrom(held, 0, anywhere, 1), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(rig.tree.ResizeContent(held, 0, 0), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(held->Size, 20000);
  EXPECT_EQ(CheckTree(rig.tree), "");
  rig.tree.ReleaseHandle(held);
  EXPECT_TRUE(rig.tree.Detached().empty());

  const uint64_t free = rig.store.FreeBytes();
  tfileitem* from = reloaded(8);
  rig.tree.TakeContent(after, from);
  EXPECT_EQ(GetBytes(rig.tree, after), Pattern(8, 300));
  EXPECT_EQ(from->Kind, fkEmpty);
  delete from;
  EXPECT_EQ(rig.store.FreeBytes(), free + RoundToGranule(20000) - RoundToGranule(300));
}

TEST_F(LifetimeTest, UnlinkWithoutHandlesFreesAtOnceAndHandlesOfLinkedItemsFreeNothing) {
  tfileitem* kept = FileWith(rig.Root(), u"kept", 100, 2, 0);
  rig.tree.AcquireHandle(kept);
  rig.tree.ReleaseHandle(kept);  // still linked: stays
  EXPECT_EQ(rig.tree.LookupPath(u"\\KEPT").item, kept);

  tfileitem* gone = FileWith(rig.Root(), u"gone", 100, 3, 0);
  const uint64_t freeBefore = rig.store.FreeBytes();
  rig.tree.UnlinkItem(gone);
  EXPECT_EQ(rig.store.FreeBytes(), freeBefore + 4096);
  EXPECT_EQ(rig.Root()->Children, std::vector<tfileitem*>{kept});
}

TEST_F(LifetimeTest, FreedSubtreeDetachesHeldDescendantsAndFreesTheRest) {
  // d{ held-file, e(held dir){ g, h{ i(held) } }, plain }
  tfileitem* d = rig.Add(rig.Root(), u"d", fkDirectory);
  tfileitem* heldFile = FileWith(d, u"held", 10000, 4, 0);
  tfileitem* e = rig.Add(d, u"e", fkDirectory);
  FileWith(e, u"g", 5000, 5, 0);
  tfileitem* h = rig.Add(e, u"h", fkDirectory);
  tfileitem* i = FileWith(h, u"i", 300, 6, ChunkSize);
  FileWith(d, u"plain", 7000, 7, 0);
  for (tfileitem* held : {heldFile, e, i}) rig.tree.AcquireHandle(held);

  rig.tree.UnlinkItem(d);  // no handle on d itself: the subtree goes now
  EXPECT_TRUE(rig.Root()->Children.empty());
  EXPECT_EQ(rig.tree.Detached().size(), 3u);
  for (tfileitem* held : {heldFile, e, i}) {
    EXPECT_TRUE(held->Unlinked);
    EXPECT_EQ(held->Parent, nullptr);
  }
  EXPECT_TRUE(e->Children.empty());
  EXPECT_EQ(GetBytes(rig.tree, heldFile), Pattern(4, 10000));
  EXPECT_EQ(GetBytes(rig.tree, i), Pattern(6, 300));
  EXPECT_EQ(rig.store.FreeBytes(), rig.store.Capacity() - 12288);
  EXPECT_EQ(CheckTree(rig.tree), "");

  for (tfileitem* held : {heldFile, e, i}) rig.tree.ReleaseHandle(held);
  EXPECT_TRUE(rig.tree.Detached().empty());
  EXPECT_EQ(rig.store.FreeBytes(), rig.store.Capacity());
}

TEST_F(LifetimeTest, TreeTeardownFreesRecordsStillHeld) {
  TreeRig local;
  tfileitem* f = local.Add(local.Root(), u"f");
  ASSERT_EQ(SetLength(local.tree, f, 100, ChunkSize), STATUS_SUCCESS);
  local.tree.AcquireHandle(f);
  local.tree.UnlinkItem(f);
  tfileitem* g = local.Add(local.Root(), u"g");
  local.tree.AcquireHandle(g);
  // Both records and the host block go with the tree (ASan would report them).
}

}  // namespace
}  // namespace orbelune::test
