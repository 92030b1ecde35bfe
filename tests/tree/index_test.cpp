// The name index of each directory: lookups after renames, moves and
// removals, a large directory against a model, and CheckTree finding an
// index out of step with Children.
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tree_fixture.h"

namespace orbelune::test {
namespace {

// The item a path names now, or null.
tfileitem* Find(TreeRig& rig, const std::u16string& path) {
  const std::u16string upper = UpperAscii(path);
  const LookupResult r = rig.tree.LookupPath(upper);
  return r.status == STATUS_SUCCESS ? r.item : nullptr;
}

void Move(tfileitem* item, tfileitem* dir, std::u16string name) {
  std::u16string upper = UpperAscii(name);
  FileTree::ReserveChild(dir);
  FileTree::MoveChild(item, dir, name, upper);
}

TEST(ChildIndex, RenamesAndMovesAnswerUnderTheNewNameOnly) {
  TreeRig rig(0);
  tfileitem* a = rig.Add(rig.Root(), u"a");
  tfileitem* b = rig.Add(rig.Root(), u"b");
  tfileitem* dir = rig.Add(rig.Root(), u"Dir", fkDirectory);
  tfileitem* c = rig.Add(dir, u"c");

  Move(a, rig.Root(), u"x");
  EXPECT_EQ(Find(rig, u"\\a"), nullptr);
  EXPECT_EQ(Find(rig, u"\\X"), a);
  EXPECT_EQ(rig.Root()->Children, (std::vector<tfileitem*>{a, b, dir})) << "a rename keeps place";

  // Case only: the key stays, the spelling changes.
  Move(a, rig.Root(), u"X");
  EXPECT_EQ(a->Name, u"X");
  EXPECT_EQ(Find(rig, u"\\x"), a);

  Move(b, dir, u"b");
  EXPECT_EQ(Find(rig, u"\\b"), nullptr);
  EXPECT_EQ(Find(rig, u"\\dir\\b"), b);
  EXPECT_EQ(dir->Children, (std::vector<tfileitem*>{c, b}));

  // Into a name that was freed a moment ago, in another directory.
  Move(c, rig.Root(), u"B");
  EXPECT_EQ(Find(rig, u"\\dir\\c"), nullptr);
  EXPECT_EQ(Find(rig, u"\\b"), c);
  EXPECT_EQ(rig.Root()->Children, (std::vector<tfileitem*>{a, dir, c}));
  EXPECT_EQ(CheckTree(rig.tree), "");
}

TEST(ChildIndex, RemovalGoesByIdentityAndFreesTheName) {
  TreeRig rig(0);
  tfileitem* a = rig.Add(rig.Root(), u"a");
  tfileitem* dir = rig.Add(rig.Root(), u"dir", fkDirectory);
  // Same name, other directory: removing it from the root removes nothing.
  tfileitem* twin = rig.Add(dir, u"A");
  EXPECT_FALSE(FileTree::RemoveChild(rig.Root(), twin));
  EXPECT_EQ(Find(rig, u"\\a"), a);

  EXPECT_TRUE(FileTree::RemoveChild(rig.Root(), a));
  EXPECT_EQ(Find(rig, u"\\a"), nullptr);
  rig.Add(rig.Root(), u"A");  // the record is still ours; its name is not
  EXPECT_NE(Find(rig, u"\\a"), a);
  EXPECT_EQ(CheckTree(rig.tree), "");
  delete a;
}

std::u16string PathOf(const tfileitem* dir, const tfileitem* item) {
  std::u16string path = u"\\";
  path += dir->Name;
  path += u'\\';
  path += item->Name;
  return path;
}

std::u16string Numbered(const char* prefix, int n) {
  const std::string text = prefix + std::to_string(n);
  return std::u16string(text.begin(), text.end());
}

// Thousands of children, so the index rehashes many times and removals land
// at the front, the back and in between, after earlier ones have shifted the
// array. Children must keep the order of a plain model, and every name must
// lead to the model's item.
TEST(ChildIndex, LargeDirectoriesAgreeWithAModel) {
  TreeRig rig(0);
  tfileitem* dirs[] = {rig.Add(rig.Root(), u"one", fkDirectory),
                       rig.Add(rig.Root(), u"two", fkDirectory)};
  std::map<tfileitem*, std::vector<tfileitem*>> model;
  int made = 0;
  auto add = [&](tfileitem* dir) { model[dir].push_back(rig.Add(dir, Numbered("File", made++))); };
  for (int i = 0; i < 3000; ++i) add(dirs[0]);

  std::mt19937 rng(7);
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    tfileitem* dir = dirs[rng() % 2];
    std::vector<tfileitem*>& kids = model[dir];
    const int action = static_cast<int>(rng() % 4);
    if (action == 0 || kids.empty()) {
      add(dir);
      continue;
    }
    const size_t where = rng() % 3;
    const size_t at = where == 0 ? 0 : where == 1 ? kids.size() - 1 : rng() % kids.size();
    tfileitem* item = kids[at];
    const std::u16string oldPath = PathOf(dir, item);
    if (action == 1) {
      kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(at));
      rig.tree.UnlinkItem(item);
      ASSERT_EQ(Find(rig, oldPath), nullptr);
    } else {
      tfileitem* to = action == 2 ? dir : dirs[dir == dirs[0] ? 1 : 0];
      kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(at));
      if (to == dir) {
        kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), item);
      } else {
        model[to].push_back(item);
      }
      Move(item, to, Numbered("moved", made++));
      ASSERT_EQ(Find(rig, oldPath), nullptr);
      ASSERT_EQ(Find(rig, PathOf(to, item)), item);
    }
    ASSERT_EQ(dirs[0]->Children, model[dirs[0]]);
    ASSERT_EQ(dirs[1]->Children, model[dirs[1]]);
    if (step % 500 == 0) {
      ASSERT_EQ(CheckTree(rig.tree), "");
    }
  }
  for (tfileitem* dir : dirs) {
    for (tfileitem* item : model[dir]) {
      ASSERT_EQ(Find(rig, PathOf(dir, item)), item);
    }
  }
  EXPECT_EQ(CheckTree(rig.tree), "");
}

// Each corruption is one a helper that forgot the index would leave behind.
TEST(CheckTree, FindsAnIndexOutOfStep) {
  struct Case {
    const char* what;  // part of the expected report
    void (*corrupt)(tfileitem* dir, tfileitem* a, tfileitem* b);
  };
  const Case cases[] = {
      {"index key out of its bucket",
       [](tfileitem* dir, tfileitem* a, tfileitem*) {
         // Edited in place into a name that hashes to another bucket.
         char16_t unit = u'C';
         while (dir->ChildIndex.bucket(std::u16string(1, unit)) == dir->ChildIndex.bucket(u"A"))
           ++unit;
         a->Name[0] = a->UpperName[0] = unit;
       }},
      {"not the child's own UpperName",
       [](tfileitem*, tfileitem* a, tfileitem*) {
         // Too long to stay in the string's own buffer: the key is left behind.
         a->UpperName.append(40, u'Z');
         a->Name = a->UpperName;
       }},
      {"index size 1, Children size 2",
       [](tfileitem* dir, tfileitem*, tfileitem* b) { dir->ChildIndex.erase(b->UpperName); }},
      {"index size 2, Children size 1",
       [](tfileitem* dir, tfileitem*, tfileitem*) { dir->Children.pop_back(); }},
      {"listed above the place the index gives",
       [](tfileitem* dir, tfileitem*, tfileitem* b) {
         dir->ChildIndex.at(b->UpperName).appendedAt = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeRig rig(0);
    tfileitem* dir = rig.Add(rig.Root(), u"dir", fkDirectory);
    tfileitem* a = rig.Add(dir, u"A");
    tfileitem* b = rig.Add(dir, u"B");
    ASSERT_EQ(CheckTree(rig.tree), "");
    c.corrupt(dir, a, b);
    EXPECT_NE(CheckTree(rig.tree).find(c.what), std::string::npos) << CheckTree(rig.tree);
    // Put back in step, so the tree frees everything it was given.
    dir->ChildIndex.clear();
    dir->Children = {a, b};
    for (size_t i = 0; i < 2; ++i) {
      dir->ChildIndex.try_emplace(dir->Children[i]->UpperName, ChildSlot{dir->Children[i], i});
    }
  }
}

}  // namespace
}  // namespace orbelune::test
