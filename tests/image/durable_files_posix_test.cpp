// The POSIX file seam on a real file system: a replacement appears whole
// under the name only when committed, a discarded or failed one leaves the
// earlier file and no temporary behind, a full disk is reported, and a large
// file passes through the page cache without piling up in it.
#include "platform/posix/durable_files_posix.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "../support/durable_append.h"

namespace orbelune {
namespace {

namespace fs = std::filesystem;

class PosixDurableFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orbelune-durable-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
    fs::remove_all(dir);
  }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
  }
  bool Replace(const std::string& path, const std::string& bytes, bool commit, std::string* error) {
    std::unique_ptr<DurableOutput> out = files.Replace(path, error);
    if (out == nullptr) return false;
    if (!out->Write(bytes.data(), bytes.size(), error)) return false;
    return !commit || out->Commit(error);
  }

  PosixDurableFiles files;
  std::string dir;
  bool mounted = false;
};

TEST_F(PosixDurableFilesTest, OnlyACommitReplacesTheFile) {
  const std::string path = dir + "/image";
  std::string error;
  ASSERT_TRUE(Replace(path, "first", true, &error)) << error;
  EXPECT_EQ(Contents(path), "first");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an image holds the drive's files";

  ASSERT_TRUE(Replace(path, "second, never committed", false, &error)) << error;
  EXPECT_EQ(Contents(path), "first");
  EXPECT_EQ(Entries(), 1u) << "a discarded temporary file stayed";

  std::unique_ptr<DurableInput> in = files.Open(path, &error);
  ASSERT_NE(in, nullptr) << error;
  EXPECT_EQ(in->Size(), 5u);
  char buffer[16];
  size_t got = 0;
  ASSERT_TRUE(in->Read(buffer, sizeof buffer, &got, &error));
  EXPECT_EQ(std::string(buffer, got), "first");
  ASSERT_TRUE(in->Read(buffer, sizeof buffer, &got, &error));
  EXPECT_EQ(got, 0u);
}

// An append cuts off what lies past the kept bytes, writes after them and is
// never renamed; a read at an offset leaves the sequential reads alone.
TEST_F(PosixDurableFilesTest, AnAppendCutsTheTailAndReadsAtAnOffsetStayApart) {
  const std::string path = dir + "/image";
  std::string error;
  ASSERT_TRUE(Replace(path, "second image", true, &error)) << error;
  test::CheckAppendAndReadAt(files, path, [&] { return Contents(path); });
  EXPECT_EQ(Entries(), 1u);
  EXPECT_EQ(files.Append(dir + "/missing", 0, &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST_F(PosixDurableFilesTest, UnusablePathsAreRefusedWithTheReason) {
  std::string error;
  EXPECT_EQ(files.Replace(dir + "/no/such/dir/image", &error), nullptr);
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_EQ(files.Replace(dir, &error), nullptr);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_EQ(files.Open(dir + "/missing", &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  EXPECT_FALSE(files.Exists(dir + "/missing"));
}

TEST_F(PosixDurableFilesTest, AFullDiskLeavesTheEarlierFile) {
  // A file system of 256 KiB of our own.
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  mounted = true;
  const std::string path = dir + "/image";
  std::string error;
  ASSERT_TRUE(Replace(path, "earlier", true, &error)) << error;
  EXPECT_FALSE(Replace(path, std::string(1 << 20, 'x'), true, &error));
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(Contents(path), "earlier");
  EXPECT_EQ(Entries(), 1u);
}

#ifdef __linux__
// Bytes of the file at path that sit in the page cache.
uint64_t CachedBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) return 0;
  const size_t length = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> resident((length + page - 1) / page);
  const bool ok = mincore(map, length, resident.data()) == 0;
  munmap(map, length);
  uint64_t cached = 0;
  for (unsigned char r : resident) cached += ok && (r & 1) ? page : 0;
  return cached;
}

// A save of a large drive must not leave the whole image waiting in the
// page cache for the final flush, nor keep it there afterwards; a load
// reads it through a few pages too. Pieces of an odd size cross every span
// boundary at a different place, and the bytes must come back as written.
TEST_F(PosixDurableFilesTest, ALargeFilePassesThroughFewCachedPages) {
  struct statfs fs {};
  ASSERT_EQ(statfs(dir.c_str(), &fs), 0);
  if (fs.f_type == 0x01021994) GTEST_SKIP() << "tmpfs keeps every file in memory";
  const size_t total = 80u << 20, piece = (3u << 20) + 5;
  std::vector<unsigned char> bytes(total);
  std::minstd_rand random(7);
  for (auto& b : bytes) b = static_cast<unsigned char>(random() >> 8);
  const std::string path = dir + "/image";
  std::string error;
  std::unique_ptr<DurableOutput> out = files.Replace(path, &error);
  ASSERT_NE(out, nullptr) << error;
  for (size_t at = 0; at < total; at += piece)
    ASSERT_TRUE(out->Write(bytes.data() + at, std::min(piece, total - at), &error)) << error;
  const std::string temp = fs::directory_iterator(dir)->path();
  EXPECT_LE(CachedBytes(temp), total / 2) << "the written bytes piled up in the page cache";
  ASSERT_TRUE(out->Commit(&error)) << error;
  EXPECT_LE(CachedBytes(path), total / 8) << "the flushed file stayed in the page cache";

  std::unique_ptr<DurableInput> in = files.Open(path, &error);
  ASSERT_NE(in, nullptr) << error;
  std::vector<unsigned char> back(total + 1);
  size_t have = 0, got = 0;
  do {
    const size_t count = std::min<size_t>(4u << 20, back.size() - have);
    ASSERT_TRUE(in->Read(back.data() + have, count, &got, &error)) << error;
    have += got;
  } while (got > 0);
  ASSERT_EQ(have, total);
  back.pop_back();
  EXPECT_TRUE(back == bytes) << "the file came back changed";
  EXPECT_LE(CachedBytes(path), total / 4) << "the bytes read stayed in the page cache";
}
#endif

}  // namespace
}  // namespace orbelune
