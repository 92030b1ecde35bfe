// A save's hold on the blocks it has yet to copy: whatever a request does to
// a held block before the save takes it, the save gets the bytes it held,
// and only the blocks a change touches are copied.
#include "tree/save_hold.h"

#include <gtest/gtest.h>

#include <functional>

#include "tree_fixture.h"

namespace orbelune::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kPiece = 64 << 10;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4093);
  return bytes;
}

TEST(SaveHold, GivesTheBytesHeldWhateverChangesThemFirst) {
  const uint64_t size = 2 * kMiB + 100;
  const struct {
    const char* name;
    std::function<void(TreeRig&, tfileitem* file, tfileitem* other)> change;
    uint64_t kept;  // the bytes the change makes the hold copy
  } cases[] = {
      {"a write across both blocks",
       [](TreeRig& rig, tfileitem* f, tfileitem*) {
         EXPECT_EQ(PutBytes(rig.tree, f, kMiB - 10, std::vector<uint8_t>(20, 0xEE)),
                   STATUS_SUCCESS);
       },
       kMiB + kMiB},
      {"a write into the second block only",
       [](TreeRig& rig, tfileitem* f, tfileitem*) {
         EXPECT_EQ(PutBytes(rig.tree, f, kMiB + 5, {1, 2, 3}), STATUS_SUCCESS);
       },
       kMiB},
      {"a shrink into the second block, then growth",
       [](TreeRig& rig, tfileitem* f, tfileitem*) {
         EXPECT_EQ(SetLength(rig.tree, f, kMiB + 1, ChunkSize), STATUS_SUCCESS);
         EXPECT_EQ(SetLength(rig.tree, f, 3 * kMiB, ChunkSize), STATUS_SUCCESS);
       },
       kMiB},
      {"growth, and a write past the held bytes",
       [](TreeRig& rig, tfileitem* f, tfileitem*) {
         EXPECT_EQ(SetLength(rig.tree, f, 3 * kMiB, ChunkSize), STATUS_SUCCESS);
         EXPECT_EQ(PutBytes(rig.tree, f, 2 * kMiB + kMiB / 2, {9}), STATUS_SUCCESS);
       },
       0},
      {"the file deleted and freed",
       [](TreeRig& rig, tfileitem* f, tfileitem*) { rig.tree.UnlinkItem(f); }, 2 * kMiB},
      {"a write to another file",
       [](TreeRig& rig, tfileitem*, tfileitem* other) {
         EXPECT_EQ(PutBytes(rig.tree, other, 0, {4, 5}), STATUS_SUCCESS);
       },
       0},
  };
  const std::vector<uint8_t> bytes = Pattern(size);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeRig rig;
    tfileitem* file = rig.Add(rig.Root(), u"f");
    ASSERT_EQ(SetLength(rig.tree, file, size, ChunkSize), STATUS_SUCCESS);
    ASSERT_EQ(PutBytes(rig.tree, file, 0, bytes), STATUS_SUCCESS);
    tfileitem* other = rig.Add(rig.Root(), u"other");
    ASSERT_EQ(SetLength(rig.tree, other, 10, ChunkSize), STATUS_SUCCESS);

    // Two blocks held (the second 100 bytes short of the file's end, as a
    // save that began before the last write would hold it), the first
    // already partly taken when the change comes.
    SaveHold hold;
    ASSERT_EQ(hold.Hold(file, 0, kMiB), 0u);
    ASSERT_EQ(hold.Hold(file, kMiB, kMiB), 1u);
    rig.tree.SetSaveHold(&hold);
    std::vector<uint8_t> taken(2 * kMiB);
    ASSERT_EQ(hold.Take(rig.tree, 0, 0, kPiece, taken.data()), STATUS_SUCCESS);
    c.change(rig, file, other);
    EXPECT_EQ(hold.KeptBytes(), c.kept);
    ASSERT_EQ(hold.Take(rig.tree, 0, kPiece, kMiB - kPiece, taken.data() + kPiece), STATUS_SUCCESS);
    for (uint64_t from = 0; from < kMiB; from += kPiece)
      ASSERT_EQ(hold.Take(rig.tree, 1, from, kPiece, taken.data() + kMiB + from), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), bytes.begin()));
    EXPECT_EQ(hold.KeptBytes(), 0u);
    // A block is taken once; with the hold let go, changes keep nothing.
    EXPECT_EQ(hold.Take(rig.tree, 1, 0, 1, taken.data()), STATUS_INVALID_PARAMETER);
    rig.tree.SetSaveHold(nullptr);
  }
}

TEST(SaveHold, KeepingPastItsLimitLetsEveryBlockGo) {
  TreeRig rig;
  tfileitem* file = rig.Add(rig.Root(), u"f");
  ASSERT_EQ(SetLength(rig.tree, file, 3 * kMiB, ChunkSize), STATUS_SUCCESS);
  SaveHold hold(kMiB);
  for (uint64_t b = 0; b < 3; ++b) hold.Hold(file, b * kMiB, kMiB);
  rig.tree.SetSaveHold(&hold);
  ASSERT_EQ(PutBytes(rig.tree, file, 0, {1}), STATUS_SUCCESS);  // within the limit
  EXPECT_FALSE(hold.Overrun());
  ASSERT_EQ(PutBytes(rig.tree, file, kMiB, {2}), STATUS_SUCCESS);  // past it
  EXPECT_TRUE(hold.Overrun());
  ASSERT_EQ(PutBytes(rig.tree, file, 2 * kMiB, {3}), STATUS_SUCCESS);
  std::vector<uint8_t> taken(kMiB);
  EXPECT_EQ(hold.Take(rig.tree, 2, 0, kMiB, taken.data()), STATUS_INSUFFICIENT_RESOURCES);
  rig.tree.SetSaveHold(nullptr);
}

TEST(SaveHold, AFailedCopyIsAnsweredWhenTheBlockIsTaken) {
  TreeRig rig(4);
  tfileitem* file = rig.Add(rig.Root(), u"f");
  ASSERT_EQ(SetLength(rig.tree, file, 6 * ChunkSize, ChunkSize), STATUS_SUCCESS);
  ASSERT_EQ(PutBytes(rig.tree, file, 0, Pattern(6 * ChunkSize)), STATUS_SUCCESS);
  // Held from the last chunk, which the cache slots (four) do not hold: its
  // copy must come from the device, which now fails.
  SaveHold hold;
  hold.Hold(file, 5 * ChunkSize, kMiB);
  rig.tree.SetSaveHold(&hold);
  rig.cl.Faults().FailAlways(ClCall::kEnqueueReadBuffer, kClOutOfHostMemory);
  PutBytes(rig.tree, file, 5 * ChunkSize, {1});
  EXPECT_GT(rig.cl.Faults().Failed(ClCall::kEnqueueReadBuffer), 0u);
  rig.cl.Faults().Clear();
  EXPECT_EQ(hold.KeptBytes(), kMiB);
  std::vector<uint8_t> taken(kMiB);
  EXPECT_EQ(hold.Take(rig.tree, 0, 0, kMiB, taken.data()), STATUS_IO_DEVICE_ERROR);
  rig.tree.SetSaveHold(nullptr);
}

}  // namespace
}  // namespace orbelune::test
