// Listings, stream enumeration and a handle's information.
#include <string>

#include "adapter_rig.h"

namespace orbelune::test {
namespace {

// The fields of an entry beyond its name, size and kind (which the behaviour
// suite checks with the order of entries).
TEST(FindFiles, EntryFields) {
  // Entries are expected in the order the items are made below: b, a, then the long name, with no
  // dot entries. The indexes used later depend on that order.
  VolumeRig rig;
  rig.MakeDirectory(u"\\d");
  rig.MakeFile(u"\\d\\b", Pattern(1, 70000));
  rig.MakeDirectory(u"\\d\\a");
  rig.MakeFile(u"\\d\\ABCDEFGHIJKLMNOPQRST");
  rig.Item(u"\\d\\a")->Attributes = 0x2;  // the directory bit is added on the way out

  SimDriver::Handle h = rig.driver->Open(u"\\d");
  std::vector<WIN32_FIND_DATAW> entries;
  ASSERT_EQ(rig.driver->FindFiles(h, &entries), STATUS_SUCCESS);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(entries[1].dwFileAttributes, 0x12u);
  const tfileitem* b = rig.Item(u"\\d\\b");
  EXPECT_EQ(FromFileTime(entries[0].ftLastWriteTime), b->LastWriteTime);
  EXPECT_EQ(FromFileTime(entries[0].ftCreationTime), b->CreationTime);
  // The field holds 14 units with its terminator, so the 20-letter name is cut to its first 13,
  // ending at M. A name that fits, such as b, is repeated whole.
  EXPECT_EQ(std::u16string(entries[2].cAlternateFileName), u"ABCDEFGHIJKLM");
  EXPECT_EQ(std::u16string(entries[0].cAlternateFileName), u"b");
  EXPECT_EQ(entries[0].dwReserved0, 0u);
}

TEST(FindFiles, OnAFileOrAMissingPath) {
  VolumeRig rig;
  rig.MakeFile(u"\\f");
  SimDriver::Handle h = rig.driver->Open(u"\\f");
  std::vector<WIN32_FIND_DATAW> entries;
  EXPECT_EQ(rig.driver->FindFiles(h, &entries), STATUS_NOT_A_DIRECTORY);
  EXPECT_TRUE(entries.empty());
  // Listings go by the name, whatever the handle holds.
  DOKAN_FILE_INFO info{};
  // A hand-built info still needs the driver's options, which carry the global context in Dokan.
  info.DokanOptions = rig.driver->Info(h).DokanOptions;
  // The root is a directory that could be listed, so a callback that went by Context would succeed
  // here instead of failing on the name.
  info.Context = reinterpret_cast<uint64_t>(&rig.tree.RootItem);
  const std::u16string missing = u"\\gone", through = u"\\f\\x\\y";
  // The null fill function is usable only because both calls must fail before giving an entry. A
  // missing last component answers name not found; passing through the file \f answers path not
  // found.
  EXPECT_EQ(rig.driver->Operations().FindFiles(missing.c_str(), nullptr, &info),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(rig.driver->Operations().FindFiles(through.c_str(), nullptr, &info),
            STATUS_OBJECT_PATH_NOT_FOUND);
}

// Streams are ordinary items in the same directory whose names begin with the file's name and a
// colon, compared without regard to case. So FILE.TXT:b counts for file.txt, while file.txtx does
// not, and the file itself is not reported.
TEST(FindStreams, SiblingsNamedFileColonStream) {
  VolumeRig rig;
  rig.MakeFile(u"\\file.txt");
  rig.MakeFile(u"\\file.txt:a", Pattern(1, 3));
  rig.MakeFile(u"\\file.txtx");
  rig.MakeFile(u"\\FILE.TXT:b");
  SimDriver::Handle h = rig.driver->Open(u"\\file.txt");
  std::vector<WIN32_FIND_STREAM_DATA> streams;
  EXPECT_EQ(rig.driver->FindStreams(h, &streams), STATUS_SUCCESS);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(std::u16string(streams[0].cStreamName), u"file.txt:a");
  EXPECT_EQ(streams[0].StreamSize, 3);
  EXPECT_EQ(std::u16string(streams[1].cStreamName), u"FILE.TXT:b");
  // A full buffer stops the walk.
  streams.clear();
  // Room for one of the two matches: the walk ends early and still answers success, not an error.
  EXPECT_EQ(rig.driver->FindStreams(h, &streams, 1), STATUS_SUCCESS);
  EXPECT_EQ(streams.size(), 1u);
  // The root looks for its own name among its children.
  rig.MakeFile(u"\\Orbelune:x");
  SimDriver::Handle root = rig.driver->Open(u"\\");
  streams.clear();
  EXPECT_EQ(rig.driver->FindStreams(root, &streams), STATUS_SUCCESS);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(std::u16string(streams[0].cStreamName), u"Orbelune:x");
  SimDriver::Handle plain = rig.driver->Open(u"\\file.txtx");
  streams.clear();
  EXPECT_EQ(rig.driver->FindStreams(plain, &streams), STATUS_SUCCESS);
  EXPECT_TRUE(streams.empty());
}

TEST(GetFileInformation, Fields) {
  VolumeRig rig;
  rig.MakeFile(u"\\f", Pattern(1, 5000));
  rig.MakeDirectory(u"\\d");
  SimDriver::Handle a = rig.driver->Open(u"\\f");
  SimDriver::Handle b = rig.driver->Open(u"\\F");
  SimDriver::Handle d = rig.driver->Open(u"\\d");
  BY_HANDLE_FILE_INFORMATION ia{}, ib{}, id{};
  ASSERT_EQ(rig.driver->GetInfo(a, &ia), STATUS_SUCCESS);
  ASSERT_EQ(rig.driver->GetInfo(b, &ib), STATUS_SUCCESS);
  ASSERT_EQ(rig.driver->GetInfo(d, &id), STATUS_SUCCESS);
  EXPECT_EQ(ia.nNumberOfLinks, 1u);
  EXPECT_EQ(SizeOf(ia), 5000u);
  // The low 32 bits of the rig's MountHandle, 0x1234567890ABCDEF.
  EXPECT_EQ(ia.dwVolumeSerialNumber, 0x90ABCDEFu);
  // Handles a and b were opened as \f and \F, so the index must belong to the item and not to the
  // handle or the spelling; the directory's must differ.
  EXPECT_EQ(ia.nFileIndexHigh, ib.nFileIndexHigh);
  EXPECT_EQ(ia.nFileIndexLow, ib.nFileIndexLow);
  EXPECT_NE((uint64_t{ia.nFileIndexHigh} << 32) | ia.nFileIndexLow,
            (uint64_t{id.nFileIndexHigh} << 32) | id.nFileIndexLow);
  EXPECT_EQ(id.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(FromFileTime(ia.ftCreationTime), rig.ItemOf(a)->CreationTime);
}

}  // namespace
}  // namespace orbelune::test
