// The I/O-manager client against a small recording volume of names: which
// callbacks it sends, in which order, and under which path.
#include "client/io_client.h"

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.h"

namespace orbelune {
namespace {

using Calls = std::vector<std::string>;

// Items are upper-cased paths; a directory's items sit below it by name.
struct Recorder {
  // Seeded with the root, so opening "\" finds an item without any test creating it first. Keys
  // are stored through UpperAscii, which makes lookups ignore ASCII letter case, while `calls`
  // keeps the spelling the client sent.
  std::set<std::u16string> items{u"\\"};
  Calls calls;
  NTSTATUS attributesAnswer = STATUS_SUCCESS;
  // Create throws after it has recorded the call and before it touches `items`, so a throwing
  // create leaves the names as they were.
  enum class Throw { kNothing, kError, kNoMemory } createThrows = Throw::kNothing;
};
// The callback signatures carry no pointer to the recorder, so the callbacks reach it through this
// global. It must be set whenever the client may send a callback, because they dereference it
// unchecked.
Recorder* gRecorder = nullptr;

std::string Text(const WCHAR* path) {
  return Utf8FromUtf16(path);
}

// Answers from `items` and the disposition alone. A name that is missing is added unless the
// disposition demands an existing item.
NTSTATUS ORBELUNE_API Create(const WCHAR* path, DOKAN_IO_SECURITY_CONTEXT*, uint32_t, uint32_t,
                             uint32_t, uint32_t disposition, uint32_t, DOKAN_FILE_INFO*) {
  Recorder& r = *gRecorder;
  r.calls.push_back("Create " + Text(path));
  if (r.createThrows == Recorder::Throw::kError) throw std::runtime_error("create");
  if (r.createThrows == Recorder::Throw::kNoMemory) throw std::bad_alloc();
  const bool exists = r.items.count(UpperAscii(path)) != 0;
  if (exists) {
    // The same collision status covers two outcomes: with FILE_CREATE the open is refused, with
    // the two "IF" dispositions the existing item was opened. The client has to tell them apart by
    // the disposition. FILE_SUPERSEDE on an existing name answers plain success here.
    const bool collides = disposition == FILE_CREATE || disposition == FILE_OPEN_IF ||
                          disposition == FILE_OVERWRITE_IF;
    return collides ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
  }
  if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  r.items.insert(UpperAscii(path));
  return STATUS_SUCCESS;
}

// The name goes away here and not in Close, so after a deleting cleanup the same path can be
// created anew without a collision.
void ORBELUNE_API Cleanup(const WCHAR* path, DOKAN_FILE_INFO* info) {
  gRecorder->calls.push_back("Cleanup " + Text(path) + (info->DeleteOnClose ? " delete" : ""));
  if (info->DeleteOnClose) gRecorder->items.erase(UpperAscii(path));
}

void ORBELUNE_API Close(const WCHAR* path, DOKAN_FILE_INFO*) {
  gRecorder->calls.push_back("Close " + Text(path));
}

NTSTATUS ORBELUNE_API Info(const WCHAR* path, BY_HANDLE_FILE_INFORMATION*, DOKAN_FILE_INFO*) {
  gRecorder->calls.push_back("Info " + Text(path));
  return STATUS_SUCCESS;
}

// Renames the item and what lies below it by rewriting key prefixes. The replace flag is ignored:
// if the target name exists, both keys simply become one in the set.
NTSTATUS ORBELUNE_API Move(const WCHAR* from, const WCHAR* to, BOOL, DOKAN_FILE_INFO*) {
  Recorder& r = *gRecorder;
  r.calls.push_back("Move " + Text(from) + " " + Text(to));
  const std::u16string upperFrom = UpperAscii(from);
  std::set<std::u16string> moved;
  for (const std::u16string& item : r.items) {
    // A matching prefix counts only when it ends the item or is followed by a backslash. Moving
    // "\D" to "\E" turns "\D\F" into "\E\F", but "\DX" stays because an X follows the prefix.
    const bool below = item.compare(0, upperFrom.size(), upperFrom) == 0 &&
                       (item.size() == upperFrom.size() || item[upperFrom.size()] == u'\\');
    moved.insert(below ? UpperAscii(to) + item.substr(upperFrom.size()) : item);
  }
  r.items = moved;
  return STATUS_SUCCESS;
}

NTSTATUS ORBELUNE_API Attributes(const WCHAR* path, uint32_t attributes, DOKAN_FILE_INFO*) {
  gRecorder->calls.push_back("Attributes " + Text(path) + " " + std::to_string(attributes));
  return gRecorder->attributesAnswer;
}

// A null pointer prints as "none", distinct from a time of 0. The cast to signed lets marker
// values such as -1 and -2 show up as such in the recorded text.
std::string TimeText(const FILETIME* time) {
  return time == nullptr ? "none" : std::to_string(static_cast<int64_t>(FromFileTime(*time)));
}

NTSTATUS ORBELUNE_API Times(const WCHAR* path, const FILETIME* creation, const FILETIME* access,
                            const FILETIME* write, DOKAN_FILE_INFO*) {
  gRecorder->calls.push_back("Times " + Text(path) + " " + TimeText(creation) + " " +
                             TimeText(access) + " " + TimeText(write));
  return STATUS_SUCCESS;
}

// Hands out the same entry twice and answers success whatever the receiver did, so a failure in
// the receiver can reach the caller only through the client itself.
NTSTATUS ORBELUNE_API List(const WCHAR*, PFillFindData fill, DOKAN_FILE_INFO* info) {
  WIN32_FIND_DATAW entry{};
  entry.cFileName[0] = u'x';
  fill(&entry, info);
  fill(&entry, info);
  return STATUS_SUCCESS;
}

DOKAN_OPERATIONS Table() {
  // Value-initialized, so callbacks not set below stay null.
  DOKAN_OPERATIONS ops{};
  ops.ZwCreateFile = Create;
  ops.Cleanup = Cleanup;
  ops.CloseFile = Close;
  ops.GetFileInformation = Info;
  ops.MoveFile = Move;
  ops.FindFiles = List;
  ops.SetFileAttributes = Attributes;
  ops.SetFileTime = Times;
  return ops;
}

class ClientTest : public ::testing::Test {
 protected:
  // The members, the client among them, are built before this body runs, so the recorder becomes
  // reachable only once construction of the client is over.
  ClientTest() { gRecorder = &recorder; }
  ~ClientTest() override {
    // Must come before the global is cleared: ending the handles a test left open sends Cleanup
    // and Close, which write to the recorder.
    client.CloseAll();
    gRecorder = nullptr;
  }

  OpenHandle* Open(std::u16string_view path, uint32_t disposition = FILE_OPEN,
                   NTSTATUS* status = nullptr) {
    CreateRequest request;
    request.path = path;
    request.disposition = disposition;
    // Starts as null so that a refused open, which files no handle, is seen by the tests as a null
    // result.
    OpenHandle* h = nullptr;
    NTSTATUS answered = client.Open(request, &h);
    if (status != nullptr) *status = answered;
    return h;
  }
  // The calls since the last look.
  Calls Take() {
    Calls out;
    out.swap(recorder.calls);
    return out;
  }

  Recorder recorder;
  DOKAN_OPTIONS options{};
  // Declared last, so it is built after the options it points to and destroyed before them.
  IoClient client{Table(), &options};
};

TEST(CreateAnswers, ACollisionOpensTheExistingItemForThreeDispositionsOnly) {
  // The three arrays run in parallel by index. At index 3, FILE_OPEN_IF, a collision yields a
  // handle to an item that was already there, while success means the item was made; at index 2,
  // FILE_CREATE, a collision yields no handle.
  const uint32_t dispositions[] = {FILE_SUPERSEDE, FILE_OPEN,      FILE_CREATE,
                                   FILE_OPEN_IF,   FILE_OVERWRITE, FILE_OVERWRITE_IF};
  const bool collisionOpens[] = {true, false, false, true, false, true};
  // Only a disposition that may make the item made it, and never when it
  // reports the item was there.
  const bool successMakes[] = {true, false, true, true, false, true};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(dispositions[i]);
    EXPECT_TRUE(CreateOpensHandle(STATUS_SUCCESS, dispositions[i]));
    EXPECT_EQ(CreateOpensHandle(STATUS_OBJECT_NAME_COLLISION, dispositions[i]), collisionOpens[i]);
    EXPECT_FALSE(CreateOpensHandle(STATUS_OBJECT_NAME_NOT_FOUND, dispositions[i]));
    EXPECT_EQ(CreateMadeItem(STATUS_SUCCESS, dispositions[i]), successMakes[i]);
    EXPECT_FALSE(CreateMadeItem(STATUS_OBJECT_NAME_COLLISION, dispositions[i]));
  }
}

// A transfer gives back no more than was asked, nothing at the end of the
// file, and a source that gave out is the device's failure, not memory's.
TEST(TransferAnswers, ReadAndWriteOutcomes) {
  struct Row {
    TransferOutcome got;
    NTSTATUS status;
    uint32_t bytes;
  };
  // Arguments are the callback's status, the bytes it claims and the bytes asked for. A claim of 9
  // for 4 is cut to 4. End of file turns into success with 0 bytes for a read but remains a
  // failure for a write, and a failed transfer drops its count, so 3 becomes 0. The fourth
  // argument marks the source as the cause.
  const Row rows[] = {
      {ReadOutcome(STATUS_SUCCESS, 9, 4), STATUS_SUCCESS, 4},
      {ReadOutcome(STATUS_END_OF_FILE, 3, 4), STATUS_SUCCESS, 0},
      {ReadOutcome(STATUS_ACCESS_DENIED, 3, 4), STATUS_ACCESS_DENIED, 0},
      {WriteOutcome(STATUS_SUCCESS, 3, 4), STATUS_SUCCESS, 3},
      {WriteOutcome(STATUS_INSUFFICIENT_RESOURCES, 0, 4), STATUS_INSUFFICIENT_RESOURCES, 0},
      {WriteOutcome(STATUS_INSUFFICIENT_RESOURCES, 0, 4, true), STATUS_IO_DEVICE_ERROR, 0},
      {WriteOutcome(STATUS_END_OF_FILE, 2, 4), STATUS_END_OF_FILE, 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].got.status, rows[i].status);
    EXPECT_EQ(rows[i].got.bytes, rows[i].bytes);
  }
}

TEST_F(ClientTest, EveryHandleTheVolumeOpenedEndsWithCleanupThenCloseFileOnce) {
  OpenHandle* created = Open(u"\\a", FILE_CREATE);
  ASSERT_NE(created, nullptr);
  NTSTATUS status = STATUS_SUCCESS;
  // Opens the item made as "\a" under another letter case. The collision status is passed on to
  // the caller although a handle comes with it.
  OpenHandle* existing = Open(u"\\A", FILE_OPEN_IF, &status);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
  ASSERT_NE(existing, nullptr);
  // Refused creates open nothing, so nothing ends.
  EXPECT_EQ(Open(u"\\a", FILE_CREATE, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Open(u"\\missing"), nullptr);
  Take();

  // With the cleanup already sent, Close must add just the CloseFile call and no second Cleanup.
  client.Cleanup(*existing, false);
  client.Close(existing);
  EXPECT_EQ(Take(), (Calls{"Cleanup \\A", "Close \\A"}));
  OpenHandle* later = Open(u"\\b", FILE_CREATE);
  ASSERT_NE(later, nullptr);
  Take();
  // What is left ends as at an unmount, oldest first.
  client.CloseAll();
  EXPECT_EQ(Take(), (Calls{"Cleanup \\a", "Close \\a", "Cleanup \\b", "Close \\b"}));
  EXPECT_TRUE(client.OpenHandles().empty());
  // The driver library's instance, once closed, ends nothing.
  ASSERT_NE(Open(u"\\c", FILE_CREATE), nullptr);
  Take();
  // Drops the record of the handle on "\c" without any callback. The fixture's CloseAll then finds
  // nothing left to end.
  client.AbandonAll();
  EXPECT_EQ(Take(), Calls{});
  EXPECT_TRUE(client.OpenHandles().empty());
  EXPECT_EQ(client.Handles().size(), 0u);
}

TEST_F(ClientTest, RenamingADirectoryRenamesTheHandlesInsideIt) {
  OpenHandle* dir = Open(u"\\d", FILE_CREATE);
  OpenHandle* inside = Open(u"\\d\\f", FILE_CREATE);
  OpenHandle* beside = Open(u"\\dx", FILE_CREATE);
  ASSERT_TRUE(dir && inside && beside);
  // The move goes through the directory's handle alone; the client must rewrite the path of
  // `inside` itself, since later callbacks are sent under the handle's stored path.
  ASSERT_EQ(client.Move(*dir, u"\\e", false), STATUS_SUCCESS);
  Take();
  BY_HANDLE_FILE_INFORMATION bi{};
  client.GetInfo(*inside, &bi);
  client.GetInfo(*beside, &bi);
  // No Cleanup was sent for this handle, so Close has to send it first, and both go out under the
  // new name.
  client.Close(inside);
  EXPECT_EQ(Take(), (Calls{"Info \\e\\f", "Info \\dx", "Cleanup \\e\\f", "Close \\e\\f"}));
}

TEST_F(ClientTest, HandlesOfADeletedItemNoLongerFollowItsName) {
  OpenHandle* deleter = Open(u"\\a", FILE_CREATE);
  OpenHandle* other = Open(u"\\a");
  ASSERT_TRUE(deleter && other);
  // The deleting cleanup erases "\A" from the recorder, which is why the FILE_CREATE below
  // succeeds while `other` is still open on the old item.
  client.Close(deleter, /*deleteOnClose=*/true);
  // A new item takes the name and moves away; the old handle stays put.
  OpenHandle* fresh = Open(u"\\a", FILE_CREATE);
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(client.Move(*fresh, u"\\b", false), STATUS_SUCCESS);
  EXPECT_EQ(fresh->path, u"\\b");
  EXPECT_EQ(other->path, u"\\a");
  EXPECT_TRUE(other->unlinked);
  // `other` still carries the path "\a" but has left the table by path, so a lookup of that name
  // must not return it.
  EXPECT_EQ(client.Handles().Find(u"\\a"), nullptr);
  EXPECT_EQ(client.Handles().Find(u"\\B"), fresh);
}

TEST_F(ClientTest, PathRequestsUseAnOpenHandleElseAShortLivedOne) {
  OpenHandle* kept = Open(u"\\a", FILE_CREATE);
  ASSERT_NE(kept, nullptr);
  // Put straight into the volume, so "\b" exists there with no open handle to reuse.
  recorder.items.insert(u"\\B");
  Take();
  {
    PathHandle reused(client, CreateRequest{u"\\A"}, /*reuseOpen=*/true);
    ASSERT_TRUE(reused);
    EXPECT_EQ(&*reused, kept);
  }
  // An empty list proves two things: the reuse sent no Create, and the end of the PathHandle did
  // not close the borrowed handle.
  EXPECT_EQ(Take(), Calls{});
  {
    PathHandle missing(client, CreateRequest{u"\\none"}, true);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.status(), STATUS_OBJECT_NAME_NOT_FOUND);
  }
  EXPECT_EQ(Take(), Calls{"Create \\none"});
  {
    // A short-lived handle that moves its item ends under the new name.
    PathHandle moving(client, CreateRequest{u"\\b"}, true);
    ASSERT_TRUE(moving);
    EXPECT_EQ(client.Move(*moving, u"\\c", false), STATUS_SUCCESS);
  }
  // Read after the block, as the Cleanup and Close are sent when the PathHandle goes out of scope.
  EXPECT_EQ(Take(), (Calls{"Create \\b", "Move \\b \\c", "Cleanup \\c", "Close \\c"}));
}

// As the driver library serves it: the attributes, then always all three
// times, those the caller leaves alone as 0; a refused attribute change
// ends the request.
TEST_F(ClientTest, SetBasicInformationIsAttributesThenAllThreeTimes) {
  OpenHandle* h = Open(u"\\f", FILE_CREATE);
  ASSERT_NE(h, nullptr);
  Take();
  BasicInformation readOnly;
  readOnly.attributes = FILE_ATTRIBUTE_READONLY;
  EXPECT_EQ(client.SetBasicInformation(*h, readOnly), STATUS_SUCCESS);
  EXPECT_EQ(Take(), (Calls{"Attributes \\f 1", "Times \\f 0 0 0"}));
  // The fields run creation, access, write, attributes. Attributes of 0 are still sent, and
  // negative times arrive unchanged.
  EXPECT_EQ(client.SetBasicInformation(*h, BasicInformation{7, -1, -2, 0}), STATUS_SUCCESS);
  EXPECT_EQ(Take(), (Calls{"Attributes \\f 0", "Times \\f 7 -1 -2"}));
  recorder.attributesAnswer = STATUS_ACCESS_DENIED;
  EXPECT_EQ(client.SetBasicInformation(*h, readOnly), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Take(), (Calls{"Attributes \\f 1"}));
}

TEST_F(ClientTest, WhatACallbackThrowsBecomesAFailureStatus) {
  recorder.createThrows = Recorder::Throw::kError;
  {
    PathHandle h(client, CreateRequest{u"\\a"}, false);
    EXPECT_EQ(h.status(), STATUS_INTERNAL_ERROR);
  }
  recorder.createThrows = Recorder::Throw::kNoMemory;
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Open(u"\\a", FILE_CREATE, &status), nullptr);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  // A create that threw must leave no half-opened record behind, or CloseAll would end a handle
  // the volume never opened.
  EXPECT_TRUE(client.OpenHandles().empty());

  // A listing whose receiver fails is not reported as complete.
  recorder.createThrows = Recorder::Throw::kNothing;
  PathHandle root(client, CreateRequest{u"\\"}, false);
  ASSERT_TRUE(root);
  int seen = 0;
  EXPECT_EQ(client.FindFiles(*root,
                             [&](const WIN32_FIND_DATAW&) {
                               // The first entry is accepted and the second fails, so the listing
                               // breaks off midway even though the List callback answers success.
                               if (++seen == 2) throw std::bad_alloc();
                             }),
            STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
}  // namespace orbelune
