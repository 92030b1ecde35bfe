// Reads and writes at the callback: end-of-file answers, paging I/O, the
// two ways of appending, growth across the host-block limits, refused
// growth, bad offsets and store transfer failures.
#include <cstring>
#include <limits>

#include "adapter_rig.h"

namespace orbelune::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a read answers at and past the end; the bytes themselves are the
// behaviour suite's.
TEST(Read, EndOfFileStatusAndAccessStamp) {
  VolumeRig rig;
  SimDriver::Handle h = rig.NewFile(u"\\f", Pattern(1, 50));
  tfileitem* item = rig.ItemOf(h);
  item->LastAccessTime = 0;
  uint8_t buffer[100];
  uint32_t done = 99;
  EXPECT_EQ(rig.driver->Read(h, buffer, 100, 50, &done), STATUS_END_OF_FILE);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(item->LastAccessTime, rig.os.FileTime) << "stamped even for no bytes";
  EXPECT_EQ(rig.driver->Read(h, buffer, 100, 40, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(rig.driver->Read(h, buffer, 0, 10, &done), STATUS_END_OF_FILE);
  EXPECT_EQ(rig.driver->Read(h, buffer, 100, 1000, &done), STATUS_END_OF_FILE);
  EXPECT_EQ(rig.driver->Read(h, buffer, 100, -1, &done), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.driver->Read(h, buffer, 100, std::numeric_limits<int64_t>::min(), &done),
            STATUS_INVALID_PARAMETER);

  SimDriver::Handle empty = rig.NewFile(u"\\e");
  EXPECT_EQ(rig.driver->Read(empty, buffer, 100, 0, &done), STATUS_END_OF_FILE);
  SimDriver::Handle dir = rig.driver->CreateDirectory(u"\\d");
  EXPECT_EQ(rig.driver->Read(dir, buffer, 100, 0, &done), STATUS_END_OF_FILE);
}

// Which reads move the access time, per rule: every access and strict at
// every read, relatime only when the time is not after the last change or a
// day old, off never; and a write moves it under every access alone.
TEST(Read, AccessTimeRules) {
  constexpr uint64_t kHour = 36000000000ULL, kWritten = 133000000000000000ULL;
  struct Case {
    const char* atime;
    uint64_t accessed;  // the access time before the read
    uint64_t readAt;
    bool relatimeMoves;
  };
  const Case cases[] = {
      {"older than the write", kWritten - kHour, kWritten + kHour, true},
      {"after the write, under a day old", kWritten + kHour, kWritten + 2 * kHour, false},
      {"after the write, over a day old", kWritten + kHour, kWritten + 26 * kHour, true},
  };
  const AccessTimeRule rules[] = {AccessTimeRule::kEveryAccess, AccessTimeRule::kStrict,
                                  AccessTimeRule::kRelative, AccessTimeRule::kOff};
  for (AccessTimeRule rule : rules) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "rule " << static_cast<int>(rule) << ", " << c.atime);
      VolumeRig rig;
      rig.tree.AccessTimes = rule;
      rig.os.FileTime = kWritten;
      SimDriver::Handle h = rig.NewFile(u"\\f", Pattern(1, 50));
      tfileitem* item = rig.ItemOf(h);
      item->LastAccessTime = c.accessed;
      rig.os.FileTime = c.readAt;
      uint8_t buffer[50];
      uint32_t done = 0;
      EXPECT_EQ(rig.driver->Read(h, buffer, 50, 0, &done), STATUS_SUCCESS);
      const bool moves = rule == AccessTimeRule::kEveryAccess || rule == AccessTimeRule::kStrict ||
                         (rule == AccessTimeRule::kRelative && c.relatimeMoves);
      EXPECT_EQ(item->LastAccessTime, moves ? c.readAt : c.accessed);
      EXPECT_EQ(item->LastWriteTime, kWritten) << "a read changes nothing else";

      const uint64_t accessed = item->LastAccessTime, writeAt = c.readAt + kHour;
      rig.os.FileTime = writeAt;
      EXPECT_EQ(rig.driver->Write(h, buffer, 1, 0, &done), STATUS_SUCCESS);
      EXPECT_EQ(item->LastWriteTime, writeAt);
      EXPECT_EQ(item->LastAccessTime, rule == AccessTimeRule::kEveryAccess ? writeAt : accessed)
          << "the write";
    }
  }
}

// The two ways of writing at the end, the stamps of a write, and growth by a
// write of no bytes (which never reaches the drive through a POSIX mount).
TEST(Write, AtTheEndStampsAndEmptyGrowth) {
  VolumeRig rig;
  SimDriver::Handle h = rig.NewFile(u"\\f", Pattern(1, 50));
  uint32_t done = 0;
  Bytes a = Pattern(2, 10), b = Pattern(3, 10);
  rig.os.FileTime = 133000000000000777ULL;
  EXPECT_EQ(rig.driver->Write(h, a.data(), 10, -1, &done), STATUS_SUCCESS);
  EXPECT_EQ(rig.ItemOf(h)->LastWriteTime, 133000000000000777ULL);
  EXPECT_EQ(rig.ItemOf(h)->LastAccessTime, 133000000000000777ULL);
  EXPECT_EQ(rig.ItemOf(h)->ChangeTime, 133000000000000777ULL);
  EXPECT_EQ(rig.driver->Write(h, b.data(), 10, 3, &done, false, true), STATUS_SUCCESS)
      << "WriteToEndOfFile ignores the offset";
  Bytes expect = Concat(Concat(Pattern(1, 50), a), b);
  EXPECT_EQ(rig.ReadAll(h), expect);
  EXPECT_EQ(rig.driver->Write(h, nullptr, 0, 200, &done), STATUS_SUCCESS);
  expect.resize(200, 0);
  EXPECT_EQ(rig.ReadAll(h), expect);
}

TEST(Write, PagingIoNeverGrows) {
  VolumeRig rig;
  SimDriver::Handle h = rig.NewFile(u"\\f", Pattern(1, 50));
  Bytes p = Pattern(5, 10);
  uint32_t done = 0;
  EXPECT_EQ(rig.driver->Write(h, p.data(), 10, 46, &done, true), STATUS_SUCCESS);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(rig.driver->Write(h, p.data(), 10, 50, &done, true), STATUS_SUCCESS);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(rig.driver->Write(h, p.data(), 10, 80, &done, true), STATUS_SUCCESS);
  EXPECT_EQ(done, 0u);
  Bytes expect = Pattern(1, 50);
  std::memcpy(expect.data() + 46, p.data(), 4);
  EXPECT_EQ(rig.ReadAll(h), expect);
}

TEST(Write, GrowthAcrossTheHostLimits) {
  VolumeRig rig;
  // 8193 bytes stay in host memory while open and reach the store at close.
  SimDriver::Handle h = rig.NewFile(u"\\small", Pattern(1, SmallFileLimit + 1));
  EXPECT_EQ(rig.ItemOf(h)->Kind, fkRam);
  rig.driver->Close(h);
  EXPECT_EQ(rig.Item(u"\\small")->Kind, fkVram);
  EXPECT_EQ(rig.Item(u"\\small")->Allocated, 12288u);
  EXPECT_EQ(rig.ReadFileAt(u"\\small"), Pattern(1, SmallFileLimit + 1));
  rig.MakeFile(u"\\exact", Pattern(2, SmallFileLimit));
  EXPECT_EQ(rig.Item(u"\\exact")->Kind, fkRam);

  // A file written to exactly one chunk stays in host memory; one byte more
  // moves it into the store with its bytes.
  const Bytes big = Pattern(3, ChunkSize);
  h = rig.NewFile(u"\\big", big);
  EXPECT_EQ(rig.ItemOf(h)->Kind, fkRam);
  uint8_t last = 0x5A;
  uint32_t done = 0;
  EXPECT_EQ(rig.driver->Write(h, &last, 1, -1, &done), STATUS_SUCCESS);
  EXPECT_EQ(rig.ItemOf(h)->Kind, fkVram);
  EXPECT_EQ(rig.ItemOf(h)->Allocated, ChunkSize + 4096);
  EXPECT_EQ(rig.ReadAll(h), Concat(big, Bytes{0x5A}));
  EXPECT_EQ(CheckTree(rig.tree), "");
}

TEST(Write, RefusedGrowthChangesNothing) {
  VolumeRig rig;
  SimDriver::Handle h = rig.NewFile(u"\\f", Pattern(1, 50));
  // The rest of the drive taken: nothing beyond the file's own block can be had.
  SimDriver::Handle filler = rig.NewFile(u"\\filler");
  ASSERT_EQ(rig.driver->SetEndOfFile(filler, static_cast<int64_t>(rig.tree.FreeBytes())),
            STATUS_SUCCESS);
  tfileitem* item = rig.ItemOf(h);
  item->LastWriteTime = item->LastAccessTime = 7;
  uint8_t byte = 1;
  uint32_t done = 1234;
  EXPECT_EQ(rig.driver->Write(h, &byte, 1, static_cast<int64_t>(ChunkSize), &done),
            STATUS_DISK_FULL);
  EXPECT_EQ(done, 1234u);
  EXPECT_EQ(item->Size, 50);
  EXPECT_EQ(item->LastWriteTime, 7u);
  EXPECT_EQ(item->LastAccessTime, 7u);
  EXPECT_EQ(rig.driver->SetEndOfFile(h, SmallFileLimit + 1), STATUS_DISK_FULL);
  EXPECT_EQ(rig.driver->SetAllocationSize(h, SmallFileLimit + 1), STATUS_DISK_FULL);
  EXPECT_EQ(item->Size, 50);
  // Host memory running out is refused the same way, with its own status.
  rig.os.HostAllocsToRefuse = -1;
  EXPECT_EQ(rig.driver->Write(h, &byte, 1, 60, &done), STATUS_INSUFFICIENT_RESOURCES);
  rig.os.HostAllocsToRefuse = 0;
  EXPECT_EQ(item->Size, 50);
  EXPECT_EQ(rig.ReadAll(h), Pattern(1, 50));
}

TEST(Write, BadOffsetsAndDirectories) {
  VolumeRig rig;
  SimDriver::Handle h = rig.NewFile(u"\\f", Pattern(1, 50));
  uint8_t byte = 1;
  uint32_t done = 0;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(rig.driver->Write(h, &byte, 1, -2, &done), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.driver->Write(h, &byte, 1, kMax, &done), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.driver->Write(h, &byte, 1, kMax - 1, &done), STATUS_DISK_FULL);
  EXPECT_EQ(rig.driver->SetEndOfFile(h, -1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.driver->SetAllocationSize(h, -1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.driver->SetEndOfFile(h, kMax), STATUS_DISK_FULL);
  EXPECT_EQ(rig.ReadAll(h), Pattern(1, 50));

  SimDriver::Handle dir = rig.driver->CreateDirectory(u"\\d");
  EXPECT_EQ(rig.driver->Write(dir, &byte, 1, 0, &done), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(rig.driver->SetEndOfFile(dir, 10), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(rig.driver->SetAllocationSize(dir, 10), STATUS_INVALID_DEVICE_REQUEST);
  tfileitem* d = rig.ItemOf(dir);
  EXPECT_EQ(d->Size, 0);
  EXPECT_EQ(d->Kind, fkDirectory);
}

// A file whose extent lies in a chunk that is not in a cache slot: every
// transfer goes to the device, where the fault plan fails it.
TEST(Write, StoreTransferFailureIsReported) {
  VolumeRig rig(2);  // five chunks: four in slots, the fifth on the device
  SimDriver::Handle filler = rig.NewFile(u"\\filler");
  ASSERT_EQ(rig.driver->SetAllocationSize(filler, 4 * ChunkSize), STATUS_SUCCESS);
  rig.MakeFile(u"\\f", Pattern(1, 20000));
  ASSERT_EQ(rig.Item(u"\\f")->Data, 4 * ChunkSize);
  SimDriver::Handle h = rig.driver->Open(u"\\f");
  // Touch another chunk so that the file's chunk leaves its slot.
  for (uint64_t chunk = 0; chunk < 4; ++chunk) {
    uint8_t byte = 0;
    ASSERT_EQ(rig.store.StoreWrite(&byte, chunk * ChunkSize, 1), STATUS_SUCCESS);
  }
  rig.cl.Faults().FailAlways(ClCall::kEnqueueReadBuffer, -5);
  rig.cl.Faults().FailAlways(ClCall::kEnqueueWriteBuffer, -5);
  Bytes more = Pattern(2, 100);
  uint32_t done = 0;
  EXPECT_EQ(rig.driver->Write(h, more.data(), 100, 19950, &done), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(rig.ItemOf(h)->Size, 20000) << "a failed growth leaves the length";
  uint8_t buffer[16];
  EXPECT_EQ(rig.driver->Read(h, buffer, 16, 0, &done), STATUS_IO_DEVICE_ERROR);
  // Growth moves no bytes: the new ones read as zeros.
  EXPECT_EQ(rig.driver->SetEndOfFile(h, 30000), STATUS_SUCCESS);
  EXPECT_EQ(rig.ItemOf(h)->Size, 30000);
  rig.cl.Faults().Clear();
  EXPECT_FALSE(rig.os.Reports().empty()) << "the panel hears of it";
}

}  // namespace
}  // namespace orbelune::test
