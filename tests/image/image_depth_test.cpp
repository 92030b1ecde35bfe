// A drive nests its directories as deep as its users make them, and an image
// holds whatever the drive holds: saving, loading and freeing such a chain
// must not grow the stack with its depth.
#include "../support/small_stack.h"
#include "image_rig.h"

namespace orbelune::test {
namespace {

constexpr size_t kLevels = 100000;

TEST(ImageDepth, AChainOfAnyDepthSavesAndLoadsOnASmallStack) {
  RunOnSmallStack([] {
    auto rig = std::make_unique<ImageRig>(1);
    tfileitem* dir = rig->Root();
    for (size_t level = 0; level < kLevels; ++level) dir = rig->AddDir(dir, u"d", level);
    rig->AddFile(dir, u"bottom", Pattern(1, 20000), 7);
    rig->AddFile(rig->Root(), u"top", Pattern(2, 10), 9);  // a record after the chain
    std::string error;
    ASSERT_TRUE(rig->Save("deep", &error)) << error;
    rig->Clear();
    ASSERT_TRUE(rig->Load("deep", &error)) << error;
    EXPECT_EQ(CheckTree(rig->tree), "");

    ASSERT_EQ(rig->Root()->Children.size(), 2u);
    dir = rig->Root()->Children[0];
    for (size_t level = 0; level < kLevels; ++level) {
      ASSERT_EQ(dir->Kind, fkDirectory);
      ASSERT_EQ(dir->CreationTime, level);
      if (level + 1 < kLevels) {
        ASSERT_EQ(dir->Children.size(), 1u) << "level " << level;
        dir = dir->Children[0];
      }
    }
    ASSERT_EQ(dir->Children.size(), 1u);
    EXPECT_EQ(GetBytes(rig->tree, dir->Children[0]), Pattern(1, 20000));
    EXPECT_EQ(GetBytes(rig->tree, rig->Root()->Children[1]), Pattern(2, 10));
    rig.reset();
  });
}

}  // namespace
}  // namespace orbelune::test
