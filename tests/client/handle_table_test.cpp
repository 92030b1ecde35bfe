// The handles by path: what a rename or a deletion does to the handles at,
// below and beside the item.
#include "client/handle_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orbelune {
namespace {

// One filed handle per path.
struct Filed {
  explicit Filed(std::vector<std::u16string> paths) {
    for (auto& path : paths) {
      handles.push_back(std::make_unique<OpenHandle>());
      handles.back()->path = path;
      table.File(handles.back().get());
    }
  }
  std::vector<std::u16string> Paths() const {
    std::vector<std::u16string> out;
    for (const auto& h : handles) out.push_back(h->Filed() ? h->path : u"-");
    return out;
  }
  HandleTable table;
  std::vector<std::unique_ptr<OpenHandle>> handles;
};

TEST(HandleTable, RenameMovesTheItemAndEverythingBelowItOnly) {
  // A sibling that shares the name as a prefix, and the parent, stay.
  Filed f({u"\\Dir", u"\\dir\\a.txt", u"\\DIR\\Sub\\b", u"\\Dirt\\c", u"\\"});
  f.table.Moved(u"\\dir", u"\\Other\\New");
  EXPECT_EQ(f.Paths(), (std::vector<std::u16string>{u"\\Other\\New", u"\\Other\\New\\a.txt",
                                                    u"\\Other\\New\\Sub\\b", u"\\Dirt\\c", u"\\"}));
  // Found again under the new name, in any letter case, and no more under
  // the old one.
  EXPECT_EQ(f.table.Find(u"\\OTHER\\new\\SUB\\B"), f.handles[2].get());
  EXPECT_EQ(f.table.Find(u"\\Dir\\a.txt"), nullptr);
  EXPECT_EQ(f.table.size(), 5u);
}

TEST(HandleTable, ADeletedItemTakesTheHandlesAtAndBelowItOutOfTheTable) {
  Filed f({u"\\d", u"\\D", u"\\d\\x", u"\\dx", u"\\"});
  f.table.Unlinked(u"\\D");
  EXPECT_EQ(f.Paths(), (std::vector<std::u16string>{u"-", u"-", u"-", u"\\dx", u"\\"}));
  EXPECT_TRUE(f.handles[0]->unlinked && f.handles[2]->unlinked);
  EXPECT_FALSE(f.handles[3]->unlinked);
  // The root never leaves, nor is it ever moved.
  f.table.Unlinked(u"\\");
  f.table.Moved(u"\\", u"\\elsewhere");
  EXPECT_EQ(f.Paths(), (std::vector<std::u16string>{u"-", u"-", u"-", u"\\dx", u"\\"}));
}

// A file replaced through another spelling of its name: every spelling finds
// the file that took its place, never the old file's handle.
TEST(HandleTable, AReplacedFilesHandleIsFoundByNoSpelling) {
  Filed f({u"\\d\\f"});
  f.table.Unlinked(u"\\d\\F");
  ASSERT_TRUE(f.handles[0]->unlinked);
  EXPECT_EQ(f.table.Find(u"\\d\\f"), nullptr);
  f.handles.push_back(std::make_unique<OpenHandle>());
  f.handles[1]->path = u"\\d\\F";
  f.table.File(f.handles[1].get());
  EXPECT_EQ(f.table.Find(u"\\d\\f"), f.handles[1].get());
  // Moves of the new file never take the old handle along.
  f.table.Moved(u"\\d\\f", u"\\d\\g");
  EXPECT_EQ(f.Paths(), (std::vector<std::u16string>{u"-", u"\\d\\g"}));
}

}  // namespace
}  // namespace orbelune
