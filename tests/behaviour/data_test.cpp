// Reading and writing: the end of a file, appends, gaps, shrinking and
// growing again, files around the host-memory and chunk limits, and growth
// the store has no room for.
#include "behaviour/behaviour_fixture.h"

namespace orbelune::behaviour {
namespace {

using Data = Behaviour;

TEST_F(Data, ReadsStopAtTheEndOfTheFile) {
  const Bytes whole = Pattern(1, 50);
  ASSERT_EQ(Put(u"f", whole), Outcome::kOk);
  DriveClient::Handle h = 0;
  ASSERT_EQ(c().Open(u"f", OpenMode::kExisting, &h), Outcome::kOk);
  struct Case {
    uint64_t offset;
    size_t length;
    Bytes expect;
  };
  const Case cases[] = {
      {0, 100, whole}, {40, 100, Bytes(whole.begin() + 40, whole.end())},
      {50, 100, {}},   {1000, 100, {}},
      {10, 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.offset);
    Bytes got;
    EXPECT_EQ(c().Read(h, k.offset, k.length, &got), Outcome::kOk);
    EXPECT_EQ(got, k.expect);
  }
  EXPECT_EQ(c().Close(h), Outcome::kOk);
  ASSERT_EQ(Put(u"empty", {}), Outcome::kOk);
  EXPECT_EQ(Get(u"empty"), Bytes{});
}

TEST_F(Data, WritesAppendAndFillGapsWithZeros) {
  const Bytes first = Pattern(1, 50), a = Pattern(2, 10), b = Pattern(3, 10), gap = Pattern(4, 10);
  DriveClient::Handle h = 0;
  ASSERT_EQ(c().Open(u"f", OpenMode::kNew, &h), Outcome::kOk);
  ASSERT_EQ(c().Write(h, 0, first), Outcome::kOk);
  ASSERT_EQ(c().Append(h, a), Outcome::kOk);
  ASSERT_EQ(c().Append(h, b), Outcome::kOk);
  // A write past the end: the bytes between read as zeros.
  ASSERT_EQ(c().Write(h, 100, gap), Outcome::kOk);
  Bytes expect = Concat(Concat(first, a), b);
  expect.resize(100, 0);
  expect = Concat(expect, gap);
  EXPECT_EQ(ReadAll(h), expect);
  // An append through another handle goes after what the first one wrote.
  DriveClient::Handle other = 0;
  ASSERT_EQ(c().Open(u"F", OpenMode::kExisting, &other), Outcome::kOk);
  ASSERT_EQ(c().Append(other, a), Outcome::kOk);
  expect = Concat(expect, a);
  EXPECT_EQ(ReadAll(h), expect);
  EXPECT_EQ(c().Close(other), Outcome::kOk);
  EXPECT_EQ(c().Close(h), Outcome::kOk);
  EXPECT_EQ(Get(u"f"), expect);
}

// Bytes between the end and new data must never show what the storage held
// before: after a shrink within one allocation, in host memory (100 bytes)
// and in the store (20000 bytes, moved there when first closed).
TEST_F(Data, RegrowthAfterAShrinkReadsZeros) {
  for (uint64_t size : {uint64_t{100}, uint64_t{20000}}) {
    SCOPED_TRACE(size);
    const std::u16string name = Ascii("f" + std::to_string(size));
    ASSERT_EQ(Put(name, Pattern(7, size)), Outcome::kOk);
    DriveClient::Handle h = 0;
    ASSERT_EQ(c().Open(name, OpenMode::kExisting, &h), Outcome::kOk);
    EXPECT_EQ(c().Resize(h, 10), Outcome::kOk);
    EXPECT_EQ(c().Resize(h, 30), Outcome::kOk);
    EXPECT_EQ(c().Write(h, 60, Bytes{0xAB}), Outcome::kOk);
    Bytes expect = Pattern(7, 10);
    expect.resize(60, 0);
    expect.push_back(0xAB);
    EXPECT_EQ(ReadAll(h), expect);
    EXPECT_EQ(c().Close(h), Outcome::kOk);
  }
}

TEST_F(Data, FilesAroundTheHostAndChunkLimitsReadBackIntact) {
  constexpr uint64_t kChunk = 32u << 20;
  for (uint64_t size : {uint64_t{0}, uint64_t{8192}, uint64_t{8193}, kChunk, kChunk + 1}) {
    SCOPED_TRACE(size);
    const std::u16string name = Ascii("size-" + std::to_string(size));
    const Bytes data = Pattern(size, size);
    ASSERT_EQ(Put(name, data), Outcome::kOk);
    EXPECT_EQ(SizeOf(name), size);
    EXPECT_EQ(Get(name), data);
  }
  // Again once all were closed, and the larger ones moved into the store.
  for (uint64_t size : {uint64_t{8193}, kChunk + 1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Get(Ascii("size-" + std::to_string(size))), Pattern(size, size));
  }
}

TEST_F(Data, AppendAndTruncateUpAndDownByPath) {
  const Bytes data = Pattern(1, 10000), more = Pattern(2, 5000);
  ASSERT_EQ(Put(u"grow", data), Outcome::kOk);
  DriveClient::Handle h = 0;
  ASSERT_EQ(c().Open(u"grow", OpenMode::kAlways, &h), Outcome::kOk);
  ASSERT_EQ(c().Append(h, more), Outcome::kOk);
  ASSERT_EQ(c().Close(h), Outcome::kOk);
  Bytes expect = Concat(data, more);
  EXPECT_EQ(Get(u"grow"), expect);

  ASSERT_EQ(c().Truncate(u"grow", 40000), Outcome::kOk);
  expect.resize(40000, 0);
  EXPECT_EQ(Get(u"grow"), expect);
  ASSERT_EQ(c().Truncate(u"grow", 100), Outcome::kOk);
  EXPECT_EQ(Get(u"grow"), Pattern(1, 100));
  ASSERT_EQ(c().Truncate(u"grow", 0), Outcome::kOk);
  EXPECT_EQ(SizeOf(u"grow"), 0u);
}

TEST_F(Data, GrowthBeyondTheStoreIsRefusedAndChangesNothing) {
  SpaceInfo space;
  ASSERT_EQ(c().Space(&space), Outcome::kOk);
  const Bytes content = Pattern(1, 50);
  ASSERT_EQ(Put(u"f", content), Outcome::kOk);
  DriveClient::Handle h = 0;
  ASSERT_EQ(c().Open(u"f", OpenMode::kExisting, &h), Outcome::kOk);
  const Outcome pastTheDrive = c().PastTheDrive();
  EXPECT_EQ(c().Write(h, space.total, Bytes{1}), pastTheDrive);
  EXPECT_EQ(c().Resize(h, space.total + 1), pastTheDrive);
  ItemInfo info;
  ASSERT_EQ(c().Info(h, &info), Outcome::kOk);
  EXPECT_EQ(info.size, 50u);
  EXPECT_EQ(c().Truncate(u"f", space.total + 1), pastTheDrive);
  EXPECT_EQ(ReadAll(h), content);
  EXPECT_EQ(c().Close(h), Outcome::kOk);
}

}  // namespace
}  // namespace orbelune::behaviour
