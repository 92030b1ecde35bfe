// Root, upper-casing, path lookup, handle resolution and the child list.
#include <string>

#include "tree_fixture.h"

namespace orbelune::test {
namespace {

TEST(RootItem, IsBuiltAsTheVolumeRoot) {
  TreeRig rig(0);
  const tfileitem& root = rig.tree.RootItem;
  EXPECT_EQ(root.Parent, &root);
  EXPECT_EQ(root.Kind, fkDirectory);
  EXPECT_EQ(root.Attributes, 0x10u);
  EXPECT_EQ(root.Name, u"Orbelune");
  EXPECT_EQ(root.UpperName, u"ORBELUNE");
  EXPECT_EQ(root.CreationTime, rig.os.FileTime);
  EXPECT_EQ(root.LastAccessTime, rig.os.FileTime);
  EXPECT_EQ(root.LastWriteTime, rig.os.FileTime);
  EXPECT_EQ(CheckTree(rig.tree), "");
}

TEST(UpperCase, RaisesOnlyAsciiLetters) {
  EXPECT_EQ(UpperAscii(u"\\dir\\Read Me.txt"), u"\\DIR\\READ ME.TXT");
  // Letters outside ASCII, and the units next to a..z, stay as they are.
  EXPECT_EQ(UpperAscii(u"\u00e4\u00df`{@[z"), u"\u00e4\u00df`{@[Z");
  EXPECT_EQ(UpperAscii(u""), u"");
}

// root: a.txt, ABC, \u00e4, FILE, Dir{ AB, Sub{ F } }
class LookupTest : public ::testing::Test {
 protected:
  LookupTest() {
    rig.Add(rig.Root(), u"a.txt");
    rig.Add(rig.Root(), u"ABC");
    rig.Add(rig.Root(), u"\u00e4");
    rig.Add(rig.Root(), u"FILE");
    tfileitem* dir = rig.Add(rig.Root(), u"Dir", fkDirectory);
    rig.Add(dir, u"AB");
    rig.Add(rig.Add(dir, u"Sub", fkDirectory), u"F");
  }
  TreeRig rig{0};
};

struct LookupCase {
  std::u16string path;  // as a caller types it; looked up upper-cased
  NTSTATUS status;
  std::u16string item;  // UpperName of the answer; u"/" for the root, u"" for none
  std::u16string remainder;
};

TEST_F(LookupTest, EveryOutcomeOfTheWalk) {
  const LookupCase cases[] = {
      {u"", STATUS_OBJECT_NAME_INVALID, u"", u""},
      {u"\\", STATUS_SUCCESS, u"/", u""},
      {u"\\a.txt", STATUS_SUCCESS, u"A.TXT", u"A.TXT"},
      {u"\\A.TXT", STATUS_SUCCESS, u"A.TXT", u"A.TXT"},
      {u"\\dir\\sub\\f", STATUS_SUCCESS, u"F", u"F"},
      {u"\\Dir\\Sub", STATUS_SUCCESS, u"SUB", u"SUB"},
      // Non-ASCII letters are not folded: \u00c4 is another name than \u00e4.
      {u"\\\u00e4", STATUS_SUCCESS, u"\u00e4", u"\u00e4"},
      {u"\\\u00c4", STATUS_OBJECT_NAME_NOT_FOUND, u"/", u"\u00c4"},
      // Whole components only.
      {u"\\AB", STATUS_OBJECT_NAME_NOT_FOUND, u"/", u"AB"},
      {u"\\ABCD", STATUS_OBJECT_NAME_NOT_FOUND, u"/", u"ABCD"},
      {u"\\DIR\\ABC", STATUS_OBJECT_NAME_NOT_FOUND, u"DIR", u"ABC"},
      {u"\\DIR\\AB", STATUS_SUCCESS, u"AB", u"AB"},
      // Missing last versus earlier component.
      {u"\\DIR\\NEW", STATUS_OBJECT_NAME_NOT_FOUND, u"DIR", u"NEW"},
      {u"\\NONE\\X", STATUS_OBJECT_PATH_NOT_FOUND, u"/", u"NONE\\X"},
      {u"\\DIR\\NONE\\X\\Y", STATUS_OBJECT_PATH_NOT_FOUND, u"DIR", u"NONE\\X\\Y"},
      // A trailing separator stays: an empty last component is missing.
      {u"\\DIR\\", STATUS_OBJECT_NAME_NOT_FOUND, u"DIR", u""},
      // A file followed by a separator walks like an empty directory.
      {u"\\FILE\\X", STATUS_OBJECT_NAME_NOT_FOUND, u"FILE", u"X"},
      {u"\\FILE\\X\\Y", STATUS_OBJECT_PATH_NOT_FOUND, u"FILE", u"X\\Y"},
      // Two separators in a row never match a name.
      {u"\\DIR\\\\SUB", STATUS_OBJECT_PATH_NOT_FOUND, u"DIR", u"\\SUB"},
      {u"\\\\DIR", STATUS_OBJECT_PATH_NOT_FOUND, u"/", u"\\DIR"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    const std::u16string upper = UpperAscii(c.path);
    const LookupResult r = rig.tree.LookupPath(upper);
    EXPECT_EQ(r.status, c.status);
    if (c.item.empty()) {
      EXPECT_EQ(r.item, nullptr);
    } else if (c.item == u"/") {
      EXPECT_EQ(r.item, rig.Root());
    } else {
      ASSERT_NE(r.item, nullptr);
      EXPECT_EQ(r.item->UpperName, c.item);
    }
    EXPECT_EQ(r.remainder, c.remainder);
    EXPECT_EQ(r.hasRemainder, !c.item.empty() && c.path != u"\\");
    if (r.hasRemainder) {
      // The remainder points into the path it came from, at the same place.
      EXPECT_EQ(r.remainder.data() + r.remainder.size(), upper.data() + upper.size());
    }
  }
}

TEST_F(LookupTest, HandleItemPrefersContextAndLooksUpOtherwise) {
  tfileitem* file = rig.tree.LookupPath(u"\\FILE").item;
  ASSERT_NE(file, nullptr);

  // Context set: that item, whatever FileName says.
  DOKAN_FILE_INFO bound{};
  bound.Context = reinterpret_cast<uint64_t>(file);
  EXPECT_EQ(rig.tree.HandleItem(u"\\a.txt", &bound), file);
  EXPECT_EQ(rig.tree.HandleItem(u"\\missing", &bound), file);

  // Context empty or no handle: the name is upper-cased and looked up;
  // nothing is bound to the handle or held for it.
  DOKAN_FILE_INFO fresh{};
  tfileitem* f = rig.tree.HandleItem(u"\\dir\\sub\\f", &fresh);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Name, u"F");
  EXPECT_EQ(fresh.Context, 0u);
  EXPECT_EQ(f->OpenHandles, 0u);
  EXPECT_EQ(rig.tree.HandleItem(u"\\FILE", nullptr), file);

  for (const char16_t* missing : {u"\\nothing", u"\\DIR\\NONE\\X", u""}) {
    DOKAN_FILE_INFO info{};
    EXPECT_EQ(rig.tree.HandleItem(missing, &info), nullptr);
  }
  EXPECT_EQ(rig.tree.HandleItem(nullptr, &fresh), nullptr);
}

TEST(Children, AddAndMoveItemsStampTheirDirectories) {
  TreeRig rig(0);
  rig.os.FileTime = 133000000000000001ULL;
  tfileitem* dir = rig.tree.AddItem(rig.Root(), u"Dir", u"DIR", fkDirectory, 0x10);
  tfileitem* a = rig.tree.AddItem(rig.Root(), u"a", u"A", fkEmpty, 0x20);
  tfileitem* b = rig.tree.AddItem(dir, u"b", u"B", fkEmpty, 0x20);
  EXPECT_EQ(a->Parent, rig.Root());
  EXPECT_EQ(a->CreationTime, rig.os.FileTime);
  EXPECT_EQ(a->ChangeTime, rig.os.FileTime);
  EXPECT_EQ(a->Attributes, 0x20u);
  EXPECT_EQ(dir->LastWriteTime, rig.os.FileTime);
  EXPECT_EQ(rig.tree.LookupPath(u"\\DIR\\B").item, b);

  // a replaces b under a new name; b leaves the namespace and is freed.
  rig.os.FileTime += 1;
  std::u16string name = u"c", upper = u"C";
  rig.tree.MoveItem(a, dir, b, name, upper);
  EXPECT_EQ(rig.tree.LookupPath(u"\\DIR\\C").item, a);
  EXPECT_EQ(rig.tree.LookupPath(u"\\DIR\\B").status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(rig.tree.LookupPath(u"\\A").status, STATUS_OBJECT_NAME_NOT_FOUND);
  for (const tfileitem* stamped : std::initializer_list<const tfileitem*>{a, dir, rig.Root()})
    EXPECT_EQ(stamped->ChangeTime, rig.os.FileTime);
  EXPECT_EQ(rig.Root()->LastWriteTime, rig.os.FileTime);
  EXPECT_EQ(CheckTree(rig.tree), "");
}

TEST(Children, AppendAtTheEndRemoveByIdentityKeepingOrder) {
  TreeRig rig(0);
  tfileitem* a = rig.Add(rig.Root(), u"a");
  tfileitem* b = rig.Add(rig.Root(), u"b");
  tfileitem* c = rig.Add(rig.Root(), u"c");
  EXPECT_EQ(b->Parent, rig.Root());

  EXPECT_TRUE(FileTree::RemoveChild(rig.Root(), b));
  EXPECT_EQ(rig.Root()->Children, (std::vector<tfileitem*>{a, c}));
  EXPECT_FALSE(FileTree::RemoveChild(rig.Root(), b));

  tfileitem* dir = rig.Add(rig.Root(), u"d", fkDirectory);
  FileTree::AppendChild(dir, b);
  EXPECT_EQ(b->Parent, dir);
  EXPECT_EQ(rig.Root()->Children, (std::vector<tfileitem*>{a, c, dir}));
  EXPECT_EQ(CheckTree(rig.tree), "");
}

}  // namespace
}  // namespace orbelune::test
