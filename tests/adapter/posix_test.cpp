// The table only a POSIX bridge uses: modes and owners, symbolic links,
// FIFOs, sockets and device nodes, and how such items look to the Windows
// side, through the same client that serves the mount.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "adapter_rig.h"

namespace orbelune::test {
namespace {

// Drives the POSIX table through the IoClient behind the simulated driver and compares what it
// reports with the volume's own item records. PosixRig fills a table and hands it to the client.
// Tests then make special items with Make, read attributes back with Get, and reach the same items
// through the Windows calls of rig.driver. Where a change time is checked, the test first sets
// rig.os.FileTime, so the expected stamp is known. Handles opened by the driver are turned into
// the client's OpenHandle by H.
struct PosixRig : VolumeRig {
  PosixRig() {
    FillPosixOperations(&posix);
    driver->Client().SetPosixOperations(&posix);
  }
  IoClient& client() { return driver->Client(); }
  // Find's result is dereferenced at once, so the handle has to be open in this client.
  OpenHandle& H(SimDriver::Handle h) { return *client().Find(static_cast<uint64_t>(h)); }
  // Opens the path for a single query and closes it again. A failed open is recorded and zeroed
  // attributes come back, so the caller's own comparisons fail too instead of using handle 0.
  // EXPECT is needed here because gtest's ASSERT macros can't be used in a function that returns a
  // value.
  ORBELUNE_POSIX_ATTRIBUTES Get(std::u16string_view path) {
    ORBELUNE_POSIX_ATTRIBUTES a{};
    SimDriver::Handle h = driver->Open(path);
    EXPECT_NE(h, 0);
    if (h == 0) return a;
    EXPECT_EQ(client().GetPosix(H(h), &a), STATUS_SUCCESS);
    driver->Close(h);
    return a;
  }
  // Returns the status unchecked so that refusals can be tested with it as well. Owner 1000 and
  // group 100 are fixed, and the tests of created items compare against those numbers.
  NTSTATUS Make(std::u16string_view path, uint32_t mode, std::string_view target = {},
                uint64_t device = 0) {
    ORBELUNE_POSIX_ATTRIBUTES a{};
    a.Mode = mode;
    a.Uid = 1000;
    a.Gid = 100;
    a.Device = device;
    return client().CreateSpecial(path, a, target);
  }

  ORBELUNE_POSIX_OPERATIONS posix{};
};

TEST(Posix, TheClientServesTheTableOnlyWhenWhole) {
  PosixRig rig;
  EXPECT_TRUE(rig.client().KeepsPosix());
  // Works on a copy, so rig.posix stays whole for the shorter table built from it further down.
  ORBELUNE_POSIX_OPERATIONS partial = rig.posix;
  partial.DeleteFilePosix = nullptr;
  rig.client().SetPosixOperations(&partial);
  EXPECT_FALSE(rig.client().KeepsPosix());
  // A volume built with an older, shorter table: the entries past its size
  // are missing, whatever the memory behind them holds.
  ORBELUNE_POSIX_OPERATIONS shorter = rig.posix;
  // The size ends just before FindFilesPosix, while the copied pointers behind it are still set.
  // The client must therefore go by Size and not by a null check alone.
  shorter.Size = offsetof(ORBELUNE_POSIX_OPERATIONS, FindFilesPosix);
  rig.client().SetPosixOperations(&shorter);
  EXPECT_FALSE(rig.client().KeepsPosix());
  // A mode of 0 names no special type, so the volume refuses it as a bad parameter. Getting that
  // answer, and not the one for a missing table below, shows that an entry inside the shortened
  // size is still called.
  EXPECT_EQ(rig.client().CreateSpecial(u"\\x", {}, {}), STATUS_INVALID_PARAMETER);
  // An empty handle is enough, because the answer is due to the missing entry and not to the item.
  OpenHandle none;
  EXPECT_EQ(rig.client().DeleteFilePosix(none), STATUS_NOT_IMPLEMENTED);
  rig.client().SetPosixOperations(nullptr);
  EXPECT_EQ(rig.client().CreateSpecial(u"\\x", {}, {}), STATUS_NOT_IMPLEMENTED);
}

// Items made through the Windows side never had a mode or an owner.
TEST(Posix, ItemsWithoutAModeShowTheDefaultsOfTheirKind) {
  PosixRig rig;
  // Set before the items are made, as the change time compared at the end is the time of their
  // creation.
  rig.os.FileTime = 133000000000000001ULL;
  rig.MakeFile(u"\\f");
  rig.MakeDirectory(u"\\d");
  SimDriver::Handle ro = rig.driver->CreateFile(u"\\ro");
  ASSERT_EQ(rig.driver->SetAttributes(ro, FILE_ATTRIBUTE_READONLY), STATUS_SUCCESS);
  rig.driver->Close(ro);
  struct Case {
    const char16_t* path;
    uint32_t mode;
  };
  // The defaults follow the kind and the read-only attribute: a file shows 0644, and a read-only
  // one loses its write bits, 0644 & ~0222 = 0444. The root counts as an ordinary directory.
  for (const Case& k : {Case{u"\\f", kPosixRegular | 0644}, Case{u"\\d", kPosixDirectory | 0755},
                        Case{u"\\ro", kPosixRegular | 0444}, Case{u"\\", kPosixDirectory | 0755}}) {
    SCOPED_TRACE(::testing::PrintToString(std::u16string(k.path)));
    ORBELUNE_POSIX_ATTRIBUTES a = rig.Get(k.path);
    EXPECT_EQ(a.Mode, k.mode);
    EXPECT_EQ(a.Flags, kPosixModeIsDefault);
    EXPECT_EQ(a.Uid, kPosixNoOwner);
    EXPECT_EQ(a.Gid, kPosixNoOwner);
    EXPECT_NE(a.Serial, 0u);
  }
  EXPECT_EQ(rig.Get(u"\\f").ChangeTime, 133000000000000001ULL);
  EXPECT_NE(rig.Get(u"\\f").Serial, rig.Get(u"\\d").Serial);
  // Names match without regard to letter case, so both spellings reach one item and must give one
  // serial.
  EXPECT_EQ(rig.Get(u"\\f").Serial, rig.Get(u"\\F").Serial);
}

// A mode keeps the item's type; the read-only attribute and the write bits
// follow each other whichever side changes them; every change moves the
// change time.
TEST(Posix, ModesKeepTheTypeAndFollowTheReadOnlyAttribute) {
  PosixRig rig;
  SimDriver::Handle f = rig.driver->CreateFile(u"\\f");
  SimDriver::Handle d = rig.driver->CreateDirectory(u"\\d");
  // Mode is the one field the mask selects. The zero Uid and Gid passed along must be ignored,
  // which the owner check after the steps confirms: the Uid is still kPosixNoOwner.
  auto setMode = [&](SimDriver::Handle h, uint32_t mode) {
    ORBELUNE_POSIX_ATTRIBUTES a{};
    a.Mode = mode;
    return rig.client().SetPosix(rig.H(h), kPosixSetMode, a);
  };
  struct Step {
    const char* what;
    SimDriver::Handle h;
    std::function<NTSTATUS()> change;
    uint32_t mode;
    uint32_t attributes;
  };
  // The steps build on each other and can't be reordered. Setting read-only on 0604 clears the
  // write bits and gives 0404; clearing the attribute brings back the owner's write bit alone,
  // 0404 | 0200 = 0604. Bits outside the write bits stay, such as the 04000 in 04555 and the
  // attribute 0x20.
  const Step steps[] = {
      {"a directory's type asked for a file", f, [&] { return setMode(f, kPosixDirectory | 0755); },
       kPosixRegular | 0755, FILE_ATTRIBUTE_NORMAL},
      {"no write bits", f, [&] { return setMode(f, 04555); }, kPosixRegular | 04555,
       FILE_ATTRIBUTE_READONLY},
      {"a write bit again", f, [&] { return setMode(f, 0604); }, kPosixRegular | 0604,
       FILE_ATTRIBUTE_NORMAL},
      {"read-only from Windows", f,
       [&] { return rig.driver->SetAttributes(f, FILE_ATTRIBUTE_READONLY | 0x20); },
       kPosixRegular | 0404, FILE_ATTRIBUTE_READONLY | 0x20},
      {"writable from Windows", f, [&] { return rig.driver->SetAttributes(f, 0x20); },
       kPosixRegular | 0604, 0x20},
      {"a file's type asked for a directory", d, [&] { return setMode(d, 0700); },
       kPosixDirectory | 0700, FILE_ATTRIBUTE_DIRECTORY},
      {"a directory without write bits", d, [&] { return setMode(d, 0500); },
       kPosixDirectory | 0500, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY},
  };
  uint64_t clock = 133000000000000000ULL;
  for (const Step& k : steps) {
    SCOPED_TRACE(k.what);
    // A new time for each step, so a change that failed to move the change time would show the
    // previous step's value.
    rig.os.FileTime = ++clock;
    ASSERT_EQ(k.change(), STATUS_SUCCESS);
    ORBELUNE_POSIX_ATTRIBUTES a{};
    ASSERT_EQ(rig.client().GetPosix(rig.H(k.h), &a), STATUS_SUCCESS);
    EXPECT_EQ(a.Mode, k.mode);
    // The first step stored a real mode, so the flag for a default one has to be gone.
    EXPECT_EQ(a.Flags, 0u);
    EXPECT_EQ(a.ChangeTime, clock);
    EXPECT_EQ(rig.ItemOf(k.h)->Attributes, k.attributes);
  }

  // Owner and group change one at a time.
  ORBELUNE_POSIX_ATTRIBUTES owner{};
  // Both fields are filled while each call's mask names one, so a call that stored the other as
  // well would be caught.
  owner.Uid = 42;
  owner.Gid = 43;
  ASSERT_EQ(rig.client().SetPosix(rig.H(f), kPosixSetGid, owner), STATUS_SUCCESS);
  ORBELUNE_POSIX_ATTRIBUTES a = rig.Get(u"\\f");
  EXPECT_EQ(a.Uid, kPosixNoOwner);
  EXPECT_EQ(a.Gid, 43u);
  ASSERT_EQ(rig.client().SetPosix(rig.H(f), kPosixSetUid, owner), STATUS_SUCCESS);
  EXPECT_EQ(rig.Get(u"\\f").Uid, 42u);
  rig.driver->Close(f);
  rig.driver->Close(d);
}

TEST(Posix, SpecialItemsAreMadeWholeOrNotAtAll) {
  PosixRig rig;
  rig.MakeFile(u"\\file");
  rig.MakeDirectory(u"\\dir");
  // The longest target accepted is 4095 bytes. The refusal row adds one more byte, and a row
  // further down stores exactly this length.
  const std::string longest(4095, 't');
  struct Refusal {
    const char* what;
    std::u16string path;
    uint32_t mode;
    std::string target;
    NTSTATUS status;
  };
  const Refusal refusals[] = {
      {"a regular file", u"\\x", kPosixRegular | 0644, "", STATUS_INVALID_PARAMETER},
      {"a directory", u"\\x", kPosixDirectory | 0755, "", STATUS_INVALID_PARAMETER},
      {"a link to nothing", u"\\x", kPosixSymlink | 0777, "", STATUS_INVALID_PARAMETER},
      {"a link past the longest target", u"\\x", kPosixSymlink | 0777, longest + "t",
       STATUS_INVALID_PARAMETER},
      {"a taken name", u"\\FILE", kPosixFifo | 0644, "", STATUS_OBJECT_NAME_COLLISION},
      {"a missing directory", u"\\none\\x", kPosixFifo | 0644, "", STATUS_OBJECT_PATH_NOT_FOUND},
      {"a path through a file", u"\\file\\x", kPosixSocket | 0755, "",
       STATUS_OBJECT_PATH_NOT_FOUND},
      {"an empty name", u"\\dir\\", kPosixFifo | 0644, "", STATUS_OBJECT_NAME_INVALID},
      {"a name too long", u"\\" + std::u16string(256, u'n'), kPosixFifo | 0644, "",
       STATUS_OBJECT_NAME_INVALID},
  };
  for (const Refusal& k : refusals) {
    EXPECT_EQ(rig.Make(k.path, k.mode, k.target), k.status) << k.what;
  }
  // The refused requests must leave no half-made item behind, neither in the root nor in the
  // directory that two of the paths relate to.
  EXPECT_EQ(rig.List(u"\\"), (std::vector<std::u16string>{u"file", u"dir"}));
  EXPECT_TRUE(rig.List(u"\\dir").empty());

  rig.os.FileTime = 133000000000000555ULL;
  struct Made {
    const char16_t* path;
    uint32_t mode;
    std::string target;
    uint64_t device;  // asked for
    // Device numbers are kept for character and block devices. The link and the FIFO ask for 9 and
    // must report 0.
    uint64_t kept;    // what the item keeps
  };
  const Made made[] = {
      {u"\\dir\\link", kPosixSymlink | 0777, "../file", 9, 0},
      {u"\\dir\\longest", kPosixSymlink | 0777, longest, 0, 0},
      {u"\\dir\\fifo", kPosixFifo | 0640, "", 9, 0},
      {u"\\dir\\sock", kPosixSocket | 0755, "", 0, 0},
      {u"\\dir\\char", kPosixCharDevice | 0600, "", 0x103, 0x103},
      {u"\\dir\\block", kPosixBlockDevice | 0660, "", 0x700, 0x700},
  };
  for (const Made& k : made) {
    SCOPED_TRACE(::testing::PrintToString(std::u16string(k.path)));
    ASSERT_EQ(rig.Make(k.path, k.mode, k.target, k.device), STATUS_SUCCESS);
    ORBELUNE_POSIX_ATTRIBUTES a = rig.Get(k.path);
    EXPECT_EQ(a.Mode, k.mode);
    EXPECT_EQ(a.Uid, 1000u);
    EXPECT_EQ(a.Gid, 100u);
    EXPECT_EQ(a.Device, k.kept);
    EXPECT_EQ(a.ChangeTime, 133000000000000555ULL);
    const tfileitem* item = rig.Item(k.path);
    EXPECT_EQ(item->Size, static_cast<int64_t>(k.target.size()));
    // A link's target is stored as the item's bytes, so its size is the target's length and even
    // 4095 bytes stay in fkRam. Items without a target hold no bytes.
    EXPECT_EQ(item->Kind, k.target.empty() ? fkEmpty : fkRam);
  }
  // Making an entry also moves the write and change times of the directory that holds it.
  EXPECT_EQ(rig.Item(u"\\dir")->LastWriteTime, 133000000000000555ULL);
  EXPECT_EQ(rig.Item(u"\\dir")->ChangeTime, 133000000000000555ULL);
}

TEST(Posix, ALinksTargetIsReadWholeOrCut) {
  PosixRig rig;
  ASSERT_EQ(rig.Make(u"\\link", kPosixSymlink | 0777, "some/where"), STATUS_SUCCESS);
  rig.MakeFile(u"\\file", Pattern(1, 10));
  SimDriver::Handle link = rig.driver->Open(u"\\link");
  SimDriver::Handle file = rig.driver->Open(u"\\file");
  char buffer[16] = {};
  uint32_t length = 0;
  ASSERT_EQ(rig.client().ReadSymbolicLink(rig.H(link), buffer, sizeof buffer, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, length), "some/where");
  // Four bytes hold "some" with no room for a terminator. The zero behind it comes from this fill,
  // so the string comparison also shows that the call wrote nothing past the given size.
  std::fill(std::begin(buffer), std::end(buffer), 0);
  ASSERT_EQ(rig.client().ReadSymbolicLink(rig.H(link), buffer, 4, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 10u) << "the whole length, whatever was cut";
  EXPECT_STREQ(buffer, "some");
  EXPECT_EQ(rig.client().ReadSymbolicLink(rig.H(file), buffer, sizeof buffer, &length),
            STATUS_INVALID_PARAMETER);
  rig.driver->Close(link);
  rig.driver->Close(file);
}

// To the Windows side such items are files: listed, opened, read, renamed
// and deleted as any other.
TEST(Posix, SpecialItemsAreFilesToWindows) {
  PosixRig rig;
  ASSERT_EQ(rig.Make(u"\\link", kPosixSymlink | 0777, "target"), STATUS_SUCCESS);
  ASSERT_EQ(rig.Make(u"\\fifo", kPosixFifo | 0644), STATUS_SUCCESS);
  SimDriver::Handle root = rig.driver->Open(u"\\");
  std::vector<WIN32_FIND_DATAW> entries;
  ASSERT_EQ(rig.driver->FindFiles(root, &entries), STATUS_SUCCESS);
  ASSERT_EQ(entries.size(), 2u);
  for (const WIN32_FIND_DATAW& e : entries) {
    EXPECT_EQ(e.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  }
  // Entries come in creation order, so the first is the link, and its size is the 6 bytes of
  // "target".
  EXPECT_EQ(entries[0].nFileSizeLow, 6u);
  std::vector<std::pair<uint32_t, uint64_t>> posixEntries;
  ASSERT_EQ(
      rig.client().FindFilesPosix(rig.H(root),
                                  [&](const WIN32_FIND_DATAW&, const ORBELUNE_POSIX_ATTRIBUTES& a) {
                                    posixEntries.emplace_back(a.Mode, a.Serial);
                                  }),
      STATUS_SUCCESS);
  // The POSIX listing must give the same mode and serial as a query on each path.
  EXPECT_EQ(posixEntries, (std::vector<std::pair<uint32_t, uint64_t>>{
                              {kPosixSymlink | 0777, rig.Get(u"\\link").Serial},
                              {kPosixFifo | 0644, rig.Get(u"\\fifo").Serial}}));
  rig.driver->Close(root);

  // Opening a link reaches the link itself: the bytes read are its target text, and nothing is
  // followed.
  EXPECT_EQ(rig.ReadFileAt(u"\\link"), (std::vector<uint8_t>{'t', 'a', 'r', 'g', 'e', 't'}));
  SimDriver::Handle h = rig.driver->Open(u"\\link");
  ASSERT_EQ(rig.driver->Move(h, u"\\moved", false), STATUS_SUCCESS);
  rig.driver->Close(h);
  EXPECT_EQ(rig.Get(u"\\moved").Mode, kPosixSymlink | 0777);
  EXPECT_EQ(rig.driver->DeleteByName(u"\\moved", false), STATUS_SUCCESS);
  EXPECT_EQ(rig.driver->DeleteByName(u"\\fifo", false), STATUS_SUCCESS);
  EXPECT_TRUE(rig.List(u"\\").empty());
}

// POSIX deletes a file without write bits like any other; Windows refuses.
TEST(Posix, AnUnlinkIgnoresTheReadOnlyAttribute) {
  PosixRig rig;
  SimDriver::Handle f = rig.driver->CreateFile(u"\\f");
  ASSERT_EQ(rig.driver->SetAttributes(f, FILE_ATTRIBUTE_READONLY), STATUS_SUCCESS);
  SimDriver::Handle d = rig.driver->CreateDirectory(u"\\d");
  // Both delete calls merely check whether the item may go. The file is removed by the later Close
  // with deleteOnClose, which is why the same handle can be asked twice.
  EXPECT_EQ(rig.driver->DeleteFile(f), STATUS_CANNOT_DELETE);
  EXPECT_EQ(rig.client().DeleteFilePosix(rig.H(f)), STATUS_SUCCESS);
  // Ignoring the read-only attribute does not open this call to directories; they are still
  // refused.
  EXPECT_EQ(rig.client().DeleteFilePosix(rig.H(d)), STATUS_ACCESS_DENIED);
  rig.driver->Close(f, /*deleteOnClose=*/true);
  rig.driver->Close(d);
  EXPECT_EQ(rig.List(u"\\"), std::vector<std::u16string>{u"d"});
}

}  // namespace
}  // namespace orbelune::test
