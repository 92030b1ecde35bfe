/*
 * Gives each behaviour case a client and a directory of its own on the drive. SetUp obtains the
 * client, creates the directory and enters it, so paths in the cases and helpers are relative to
 * it. When the drive is shared, TearDown goes back to the run's directory and deletes the case's
 * tree from there. Put hands failures back as an Answer, while the reading helpers mostly report
 * them as failed expectations.
 */
#include "behaviour/behaviour_fixture.h"

#include <algorithm>
#include <cstdint>

namespace orbelune::behaviour {

void Behaviour::SetUp() {
  std::string skip;
  client_ = MakeClient(&runDirectory_, &skip);
  if (client_ == nullptr) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "no drive to test";
  }
  // Named after the case, so that leftovers on a shared drive say whose
  // they are.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests have slashes in their names, which would read as path separators:
  // "A/B.C/0" becomes "A-B.C-0".
  std::replace(name.begin(), name.end(), '/', '-');
  caseDirectory_ = Ascii(name);
  ASSERT_EQ(c().MakeDirectory(caseDirectory_), Outcome::kOk);
  c().Enter(runDirectory_.empty() ? caseDirectory_ : runDirectory_ + u"/" + caseDirectory_);
}

void Behaviour::TearDown() {
  // GoogleTest calls TearDown even after SetUp skipped or failed, so the client may be null and
  // the name empty.
  if (client_ != nullptr && SharedDrive() && !caseDirectory_.empty()) {
    c().Enter(runDirectory_);
    RemoveTree(caseDirectory_);
  }
  client_.reset();
}

// Best effort: what a failed case leaves open may stay behind.
void Behaviour::RemoveTree(const std::u16string& path) {
  std::vector<Entry> entries;
  if (!c().List(path, &entries).ok()) return;
  for (const Entry& e : entries) {
    std::u16string child = path + u"/" + e.name;
    if (e.directory) {
      RemoveTree(child);
    } else if (!c().DeleteFile(child).ok()) {
      // A read-only mark can be what refused the delete, so it is cleared and the delete tried
      // once more.
      c().SetReadOnly(child, false);
      c().DeleteFile(child);
    }
  }
  if (!c().RemoveDirectory(path).ok()) {
    c().SetReadOnly(path, false);
    c().RemoveDirectory(path);
  }
}

Answer Behaviour::Put(const std::u16string& path, const Bytes& data) {
  DriveClient::Handle h = 0;
  Answer a = c().Open(path, OpenMode::kReplace, &h);
  if (!a.ok()) return a;
  a = c().Write(h, 0, data);
  Answer closed = c().Close(h);
  // The handle is closed either way, but a failed write is the answer that counts.
  return a.ok() ? closed : a;
}

Bytes Behaviour::ReadAll(DriveClient::Handle h) {
  ItemInfo info;
  EXPECT_EQ(c().Info(h, &info), Outcome::kOk);
  Bytes bytes;
  EXPECT_EQ(c().Read(h, 0, info.size, &bytes), Outcome::kOk);
  return bytes;
}

Bytes Behaviour::Get(const std::u16string& path) {
  DriveClient::Handle h = 0;
  Answer a = c().Open(path, OpenMode::kExisting, &h);
  EXPECT_EQ(a, Outcome::kOk) << "opening " << ::testing::PrintToString(path);
  if (!a.ok()) return {};
  Bytes bytes = ReadAll(h);
  EXPECT_EQ(c().Close(h), Outcome::kOk);
  return bytes;
}

std::vector<std::u16string> Behaviour::Names(const std::u16string& path) {
  std::vector<Entry> entries;
  EXPECT_EQ(c().List(path, &entries), Outcome::kOk) << ::testing::PrintToString(path);
  std::vector<std::u16string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

uint64_t Behaviour::SizeOf(const std::u16string& path) {
  ItemInfo info;
  return c().Stat(path, &info).ok() ? info.size : UINT64_MAX;
}

uint64_t Behaviour::FreeBytes() {
  SpaceInfo space;
  EXPECT_EQ(c().Space(&space), Outcome::kOk);
  return space.free;
}

void Behaviour::ExpectFreeBytes(uint64_t expected) {
  uint64_t seen = 0;
  // Each poll stores its reading in seen, so a failure shows the last value.
  EXPECT_TRUE(c().Eventually([&] { return (seen = FreeBytes()) == expected; }))
      << "free bytes " << seen << ", expected " << expected;
}

}  // namespace orbelune::behaviour
