// Handles reserved ahead: filing and opening up to the reserved count, again
// and again, allocates nothing, and the reused records serve as new ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/handle_table.h"
#include "client/io_client.h"

namespace {
// Every allocation of this test program, counted.
size_t gAllocations = 0;
}  // namespace

void* operator new(size_t bytes) {
  ++gAllocations;
  if (void* p = std::malloc(bytes != 0 ? bytes : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace orbelune {
namespace {

// Short paths: their text fits in the string itself, so only the table's
// own storage could allocate.
std::u16string ShortPath(size_t i) {
  return u"\\f" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
         std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
}

TEST(ReservedHandles, FilingWithinTheReservationAllocatesNothing) {
  constexpr size_t kCount = 64;
  std::vector<OpenHandle> handles(kCount);
  for (size_t i = 0; i < kCount; ++i) handles[i].path = ShortPath(i);
  HandleTable table;
  table.Reserve(kCount);
  for (int round = 0; round < 3; ++round) {
    const size_t before = gAllocations;
    for (OpenHandle& h : handles) table.File(&h);
    for (OpenHandle& h : handles) ASSERT_EQ(table.Find(h.path), &h);
    for (OpenHandle& h : handles) table.Unfile(&h);
    EXPECT_EQ(gAllocations - before, 0u) << "round " << round;
    EXPECT_EQ(table.size(), 0u);
  }
  // Past the reservation it grows as before.
  HandleTable plain;
  const size_t before = gAllocations;
  plain.File(&handles[0]);
  EXPECT_GT(gAllocations - before, 0u);
  EXPECT_EQ(plain.Find(handles[0].path), &handles[0]);
  plain.Unfile(&handles[0]);
}

NTSTATUS ORBELUNE_API OpenAnything(const WCHAR*, DOKAN_IO_SECURITY_CONTEXT*, uint32_t, uint32_t,
                                   uint32_t, uint32_t, uint32_t, DOKAN_FILE_INFO*) {
  return STATUS_SUCCESS;
}

TEST(ReservedHandles, OpeningWithinTheReservationAllocatesNothingAndRecordsStartAfresh) {
  constexpr size_t kCount = 8;
  DOKAN_OPERATIONS ops{};
  ops.ZwCreateFile = &OpenAnything;
  DOKAN_OPTIONS options{};
  IoClient client(ops, &options);
  client.ReserveHandles(kCount);
  std::vector<std::u16string> paths;
  for (size_t i = 0; i < kCount; ++i) paths.push_back(ShortPath(i));
  uint64_t lastId = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<OpenHandle*> open;
    open.reserve(kCount);
    const size_t before = gAllocations;
    for (const std::u16string& path : paths) {
      CreateRequest request;
      request.path = path;
      OpenHandle* h = nullptr;
      client.Open(request, &h);
      open.push_back(h);
    }
    for (size_t i = 0; i < kCount; ++i) {
      ASSERT_NE(open[i], nullptr);
      EXPECT_GT(open[i]->id, lastId);
      EXPECT_EQ(client.Find(open[i]->id), open[i]);
      EXPECT_EQ(client.Handles().Find(paths[i]), open[i]);
      EXPECT_FALSE(open[i]->cleanedUp || open[i]->unlinked);
      // A mark the next use of the record must not see.
      open[i]->unlinked = true;
      client.Close(open[i]);
    }
    EXPECT_EQ(gAllocations - before, 0u) << "round " << round;
    lastId = open.back()->id;
    EXPECT_TRUE(client.OpenHandles().empty());
  }
}

}  // namespace
}  // namespace orbelune
