// Directory chains far deeper than any call stack: checking and freeing the
// tree must not grow the stack with the depth.
#include "../support/small_stack.h"
#include "tree_fixture.h"

namespace orbelune::test {
namespace {

constexpr size_t kLevels = 100000;

tfileitem* Chain(TreeRig& rig, tfileitem* from, size_t levels) {
  for (size_t level = 0; level < levels; ++level) from = rig.Add(from, u"d", fkDirectory);
  return from;
}

TEST(DeepTree, AnyDepthIsCheckedAndFreedOnASmallStack) {
  RunOnSmallStack([] {
    auto rig = std::make_unique<TreeRig>();
    // An unlinked chain: the held items in it leave as detached records with
    // their bytes, everything else goes.
    tfileitem* top = rig->Add(rig->Root(), u"top", fkDirectory);
    tfileitem* middle = Chain(*rig, top, kLevels / 2);
    tfileitem* file = rig->Add(Chain(*rig, middle, kLevels / 2), u"f");
    ASSERT_EQ(SetLength(rig->tree, file, 20000, 0), STATUS_SUCCESS);
    ASSERT_EQ(PutBytes(rig->tree, file, 0, Pattern(1, 20000)), STATUS_SUCCESS);
    rig->tree.AcquireHandle(middle);
    rig->tree.AcquireHandle(file);
    EXPECT_EQ(CheckTree(rig->tree), "");

    rig->tree.UnlinkItem(top);
    EXPECT_TRUE(rig->Root()->Children.empty());
    EXPECT_EQ(rig->tree.Detached().size(), 2u);
    EXPECT_TRUE(middle->Children.empty());
    EXPECT_EQ(GetBytes(rig->tree, file), Pattern(1, 20000));
    EXPECT_EQ(CheckTree(rig->tree), "");
    rig->tree.ReleaseHandle(middle);
    rig->tree.ReleaseHandle(file);
    EXPECT_TRUE(rig->tree.Detached().empty());
    EXPECT_EQ(rig->store.FreeBytes(), rig->store.Capacity());

    // A fresh root, and the tree's end, free whole chains too.
    Chain(*rig, rig->Root(), kLevels);
    rig->tree.BuildRoot();
    EXPECT_TRUE(rig->Root()->Children.empty());
    Chain(*rig, rig->Root(), kLevels);
    rig.reset();
  });
}

}  // namespace
}  // namespace orbelune::test
