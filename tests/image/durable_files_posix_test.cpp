// The POSIX file seam on a real file system: a replacement appears whole
// under the name only when committed, a discarded or failed one leaves the
// earlier file and no temporary behind, and a full disk is reported.
#include "platform/posix/durable_files_posix.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace
}  // namespace orbelune
