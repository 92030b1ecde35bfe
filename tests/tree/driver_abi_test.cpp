// The driver library reads our records by offset: every callback slot and
// every field the volume touches must sit where the library looks for it.
#include "core/driver_abi.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "tree/file_tree.h"

namespace orbelune {
namespace {

// Pairs a label with a byte offset so one loop can check a whole table; the label is printed only
// when an expectation fails.
struct Slot {
  const char* name;
  size_t offset;
};

// Takes label and offset from the same token, so they cannot disagree, and a member missing from
// the table stops the build.
#define ORBELUNE_SLOT(field)                  \
  Slot {                                      \
#field, offsetof(DOKAN_OPERATIONS, field) \
  }

TEST(DriverAbi, CallbackTableSlotsInLibraryOrder) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "the table is pinned for 64-bit builds";
  // The order of this list is the expectation itself: an entry's index decides the offset it must
  // have.
  const Slot slots[] = {
      ORBELUNE_SLOT(ZwCreateFile),
      ORBELUNE_SLOT(Cleanup),
      ORBELUNE_SLOT(CloseFile),
      ORBELUNE_SLOT(ReadFile),
      ORBELUNE_SLOT(WriteFile),
      ORBELUNE_SLOT(FlushFileBuffers),
      ORBELUNE_SLOT(GetFileInformation),
      ORBELUNE_SLOT(FindFiles),
      ORBELUNE_SLOT(FindFilesWithPattern),
      ORBELUNE_SLOT(SetFileAttributes),
      ORBELUNE_SLOT(SetFileTime),
      ORBELUNE_SLOT(DeleteFile),
      ORBELUNE_SLOT(DeleteDirectory),
      ORBELUNE_SLOT(MoveFile),
      ORBELUNE_SLOT(SetEndOfFile),
      ORBELUNE_SLOT(SetAllocationSize),
      ORBELUNE_SLOT(LockFile),
      ORBELUNE_SLOT(UnlockFile),
      ORBELUNE_SLOT(GetDiskFreeSpace),
      ORBELUNE_SLOT(GetVolumeInformation),
      ORBELUNE_SLOT(Mounted),
      ORBELUNE_SLOT(Unmounted),
      ORBELUNE_SLOT(GetFileSecurity),
      ORBELUNE_SLOT(SetFileSecurity),
      ORBELUNE_SLOT(FindStreams),
  };
  ASSERT_EQ(std::size(slots), 25u);
  // With 8-byte pointers, ReadFile at index 3 must sit at 24 and FindStreams at index 24 must sit
  // at 192.
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i].offset, 8 * i) << slots[i].name;
  // The last slot ends at 192 + 8 = 200, so a member added behind it would fail here even though
  // every listed offset still matched.
  EXPECT_EQ(sizeof(DOKAN_OPERATIONS), 200u);
}

TEST(DriverAbi, RecordFieldsAtLibraryOffsets) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "the records are pinned for 64-bit builds";
  const Slot fields[] = {
      {"FILE_INFO.Context", offsetof(DOKAN_FILE_INFO, Context)},
      {"FILE_INFO.DokanContext", offsetof(DOKAN_FILE_INFO, DokanContext)},
      {"FILE_INFO.ProcessingContext", offsetof(DOKAN_FILE_INFO, ProcessingContext)},
      {"FIND_DATA.ftLastWriteTime", offsetof(WIN32_FIND_DATAW, ftLastWriteTime)},
      {"FIND_DATA.nFileSizeHigh", offsetof(WIN32_FIND_DATAW, nFileSizeHigh)},
      {"FILE_INFORMATION.nFileSizeLow", offsetof(BY_HANDLE_FILE_INFORMATION, nFileSizeLow)},
      {"FILE_INFORMATION.nFileIndexLow", offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexLow)},
      {"STREAM_DATA.cStreamName", offsetof(WIN32_FIND_STREAM_DATA, cStreamName)},
  };
  // Matched to fields by position, so both lists must change together. ftLastWriteTime is at 20
  // because four attribute bytes and two 8-byte FILETIMEs precede it; a FILETIME aligned to 8
  // would push it to 24.
  const size_t expected[] = {0, 8, 24, 20, 28, 36, 48, 8};
  for (size_t i = 0; i < std::size(fields); ++i)
    EXPECT_EQ(fields[i].offset, expected[i]) << fields[i].name;
  // Packing the structs more tightly would lower these alignments.
  EXPECT_EQ(alignof(DOKAN_OPTIONS), 8u);
  EXPECT_EQ(alignof(DOKAN_FILE_INFO), 8u);
}

TEST(DriverAbi, ContextCarriesAnItemAndFileTimesSplitIntoHalves) {
  tfileitem item;
  DOKAN_FILE_INFO info{};
  info.Context = reinterpret_cast<uint64_t>(&item);
  EXPECT_EQ(reinterpret_cast<tfileitem*>(info.Context), &item);

  // The two halves differ, so swapping them in either conversion would show.
  const uint64_t t = 0x01D9'ABCD'1234'5678ULL;
  const FILETIME ft = ToFileTime(t);
  EXPECT_EQ(ft.dwLowDateTime, 0x12345678u);
  EXPECT_EQ(ft.dwHighDateTime, 0x01D9ABCDu);
  EXPECT_EQ(FromFileTime(ft), t);
}

}  // namespace
}  // namespace orbelune
