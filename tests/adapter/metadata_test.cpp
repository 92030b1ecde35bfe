// End of file, allocation, attributes, times, the fixed answers and the
// volume queries.
#include "adapter_rig.h"

namespace orbelune::test {
namespace {

// Where the bytes live as the length changes; the bytes themselves and a
// refused growth are the behaviour suite's.
TEST(SetEndOfFile, KindFollowsTheLength) {
  VolumeRig rig;
  SimDriver::Handle h = rig.NewFile(u"\\f", Pattern(1, 100));
  tfileitem* item = rig.ItemOf(h);
  EXPECT_EQ(rig.driver->SetEndOfFile(h, 0), STATUS_SUCCESS);
  EXPECT_EQ(item->Kind, fkEmpty);
  EXPECT_EQ(item->Size, 0);
  EXPECT_EQ(rig.driver->SetEndOfFile(h, 8193), STATUS_SUCCESS);
  EXPECT_EQ(item->Kind, fkVram);
  EXPECT_EQ(item->Allocated, 12288u);
}

TEST(SetAllocationSize, ReservesOrTruncates) {
  VolumeRig rig;
  SimDriver::Handle h = rig.NewFile(u"\\f", Pattern(1, 6000));
  tfileitem* item = rig.ItemOf(h);
  EXPECT_EQ(rig.driver->SetAllocationSize(h, 12000), STATUS_SUCCESS);
  EXPECT_EQ(item->Size, 6000);
  EXPECT_GE(item->Allocated, 12000u);
  EXPECT_EQ(rig.ReadAll(h), Pattern(1, 6000));
  EXPECT_EQ(rig.driver->SetAllocationSize(h, 3000), STATUS_SUCCESS);
  EXPECT_EQ(item->Size, 3000);
  EXPECT_EQ(rig.ReadAll(h), Pattern(1, 3000));
}

TEST(SetFileAttributes, ZeroKeepsOtherwiseStoredAsGiven) {
  VolumeRig rig;
  rig.MakeFile(u"\\f");
  SimDriver::Handle h = rig.driver->Open(u"\\f");
  tfileitem* item = rig.ItemOf(h);
  item->Attributes = FILE_ATTRIBUTE_READONLY;
  EXPECT_EQ(rig.driver->SetAttributes(h, 0), STATUS_SUCCESS);
  EXPECT_EQ(item->Attributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(rig.driver->SetAttributes(h, 0x80), STATUS_SUCCESS);
  EXPECT_EQ(item->Attributes, 0x80u);
  EXPECT_EQ(rig.driver->SetAttributes(h, 0xFFFFFFFF), STATUS_SUCCESS);
  EXPECT_EQ(item->Attributes, 0xFFFFFFFFu);
}

TEST(SetFileTime, StoresGivenDatesAndKeepsTheRest) {
  VolumeRig rig;
  rig.MakeFile(u"\\f");
  SimDriver::Handle h = rig.driver->Open(u"\\f");
  tfileitem* item = rig.ItemOf(h);
  FILETIME one = ToFileTime(1), mid = ToFileTime(123456789), late = ToFileTime(~uint64_t{2});
  EXPECT_EQ(rig.driver->SetTimes(h, &one, &late, &mid), STATUS_SUCCESS);
  EXPECT_EQ(item->CreationTime, 1u);
  EXPECT_EQ(item->LastAccessTime, ~uint64_t{2});
  EXPECT_EQ(item->LastWriteTime, 123456789u);
  // A missing value keeps its time.
  EXPECT_EQ(rig.driver->SetTimes(h, nullptr, &mid, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(item->CreationTime, 1u);
  EXPECT_EQ(item->LastAccessTime, 123456789u);
}

// A "set basic information" request reaches the volume as SetFileAttributes
// then SetFileTime with all three times: 0 (leave), -1 and -2 (stop and
// resume automatic updates) keep a time, whichever slot they are in, while
// the others take their dates. `attrib +r` sends the attributes with three 0.
TEST(SetBasicInformation, RequestValuesKeepTheirTimeInEverySlot) {
  VolumeRig rig;
  rig.MakeFile(u"\\f");
  SimDriver::Handle h = rig.driver->Open(u"\\f");
  tfileitem* item = rig.ItemOf(h);
  const int64_t kDate = 133100000000000000;  // a day in 2022
  const int64_t requests[] = {0, -1, -2};
  for (int slot = 0; slot < 3; ++slot) {
    for (int64_t request : requests) {
      SCOPED_TRACE("slot " + std::to_string(slot) + ", value " + std::to_string(request));
      item->CreationTime = 11;
      item->LastAccessTime = 22;
      item->LastWriteTime = 33;
      const int64_t date = kDate + slot;
      int64_t given[3] = {date, date, date};
      given[slot] = request;
      BasicInformation basic{given[0], given[1], given[2], FILE_ATTRIBUTE_NORMAL};
      ASSERT_EQ(rig.driver->SetBasicInformation(h, basic), STATUS_SUCCESS);
      const uint64_t kept[3] = {11, 22, 33};
      const uint64_t now[3] = {item->CreationTime, item->LastAccessTime, item->LastWriteTime};
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(now[i], i == slot ? kept[i] : static_cast<uint64_t>(date)) << "time " << i;
      }
      EXPECT_EQ(item->Attributes, FILE_ATTRIBUTE_NORMAL);
    }
  }
  item->CreationTime = 11;
  item->LastAccessTime = 22;
  item->LastWriteTime = 33;
  BasicInformation readOnly;
  readOnly.attributes = FILE_ATTRIBUTE_READONLY;
  ASSERT_EQ(rig.driver->SetBasicInformation(h, readOnly), STATUS_SUCCESS);
  EXPECT_EQ(item->Attributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(item->CreationTime, 11u);
  EXPECT_EQ(item->LastAccessTime, 22u);
  EXPECT_EQ(item->LastWriteTime, 33u);
}

TEST(FixedAnswers, LocksSecurityFlushMount) {
  VolumeRig rig;
  rig.MakeFile(u"\\f");
  SimDriver::Handle h = rig.driver->Open(u"\\f");
  EXPECT_EQ(rig.driver->LockFile(h, 0, 10), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(rig.driver->UnlockFile(h, 0, 10), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(rig.driver->GetSecurity(h), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(rig.driver->SetSecurity(h), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(rig.driver->Flush(h), STATUS_SUCCESS);
  EXPECT_EQ(rig.driver->Mounted(u"V:\\"), STATUS_SUCCESS);
  EXPECT_EQ(rig.driver->Unmounted(), STATUS_SUCCESS);
  EXPECT_EQ(rig.driver->Operations().FindFilesWithPattern, nullptr);
}

TEST(GetVolumeInformation, Identity) {
  VolumeRig rig;
  WCHAR name[32], fs[32];
  uint32_t serial = 0, maxComponent = 0, flags = 0;
  ASSERT_EQ(rig.driver->GetVolumeInformation(name, 32, &serial, &maxComponent, &flags, fs, 32),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"OrbeLune");
  EXPECT_EQ(std::u16string(fs), u"NTFS");
  EXPECT_EQ(serial, 0x90ABCDEFu);
  EXPECT_EQ(maxComponent, 255u);
  EXPECT_EQ(flags, 4u);
  // Short buffers get a cut text with its terminator; null outputs are skipped.
  WCHAR shortName[5], shortFs[3];
  ASSERT_EQ(rig.driver->GetVolumeInformation(shortName, 5, nullptr, nullptr, nullptr, shortFs, 3),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(shortName), u"Orbe");
  EXPECT_EQ(std::u16string(shortFs), u"NT");
}

// A fresh store is all free; what takes space later is the behaviour
// suite's.
TEST(GetDiskFreeSpace, AFreshStoreIsAllFree) {
  VolumeRig rig;
  uint64_t freeAvailable = 0, total = 0, totalFree = 0;
  ASSERT_EQ(rig.driver->GetDiskFreeSpace(&freeAvailable, &total, &totalFree), STATUS_SUCCESS);
  EXPECT_EQ(total, static_cast<uint64_t>(rig.store.ChunkCount) * ChunkSize);
  EXPECT_EQ(freeAvailable, total);
  EXPECT_EQ(totalFree, total);
}

}  // namespace
}  // namespace orbelune::test
