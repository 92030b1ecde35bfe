// The drive through a real mount: the program runs on a temporary directory
// and every expectation is checked with plain POSIX calls.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e/drive_io.h"
#include "e2e/mounted_drive.h"

namespace orbelune::e2e {
namespace {

class DriveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = MountedDrive::Unavailable();
    if (!skip_.empty()) return;
    drive_ = new MountedDrive;
    ASSERT_TRUE(drive_->Start({"--size", "256M"})) << drive_->Log();
  }
  static void TearDownTestSuite() {
    if (drive_ == nullptr) return;
    EXPECT_EQ(drive_->Stop(), 0) << drive_->Log();
    delete drive_;
    drive_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(drive_, nullptr);
  }
  std::string P(const std::string& name) { return drive_->Path(name); }
  // Free 4 KiB blocks once they reach `expected`, or after two seconds: the
  // kernel releases a closed file in the background, and the move into the
  // store happens then.
  uint64_t FreeBlocks(uint64_t expected = 0) {
    struct statvfs st {};
    for (int i = 0; i < 200; ++i) {
      if (statvfs(drive_->Dir().c_str(), &st) != 0) return 0;
      if (expected == 0 || st.f_bfree == expected) break;
      usleep(10000);
    }
    return st.f_bfree;
  }

  static inline MountedDrive* drive_ = nullptr;
  static inline std::string skip_;
};

TEST_F(DriveTest, FilesAroundTheHostAndChunkLimitsReadBackIntact) {
  for (size_t size : {size_t{0}, size_t{8192}, size_t{8193}, size_t{33554432}, size_t{33554433}}) {
    std::string name = P("size-" + std::to_string(size));
    std::string data = Pattern(size, size);
    ASSERT_EQ(WriteWhole(name, data), 0) << size;
    EXPECT_EQ(SizeOf(name), static_cast<off_t>(size));
    EXPECT_EQ(Digest(ReadWhole(name)), Digest(data)) << size;
  }
  // Read back again after all were closed (and moved to the store).
  for (size_t size : {size_t{8193}, size_t{33554433}}) {
    EXPECT_EQ(Digest(ReadWhole(P("size-" + std::to_string(size)))), Digest(Pattern(size, size)));
    ASSERT_EQ(unlink(P("size-" + std::to_string(size)).c_str()), 0);
  }
}

TEST_F(DriveTest, AppendAndTruncateUpAndDown) {
  std::string name = P("grow");
  std::string data = Pattern(10000, 1);
  ASSERT_EQ(WriteWhole(name, data), 0);
  std::string more = Pattern(5000, 2);
  ASSERT_EQ(AppendWhole(name, more), 0);
  EXPECT_EQ(ReadWhole(name), data + more);

  ASSERT_EQ(truncate(name.c_str(), 40000), 0);
  std::string grown = ReadWhole(name);
  ASSERT_EQ(grown.size(), 40000u);
  EXPECT_EQ(grown.substr(0, 15000), data + more);
  EXPECT_EQ(grown.substr(15000), std::string(25000, '\0'));

  ASSERT_EQ(truncate(name.c_str(), 100), 0);
  EXPECT_EQ(ReadWhole(name), data.substr(0, 100));
  ASSERT_EQ(truncate(name.c_str(), 0), 0);
  EXPECT_EQ(SizeOf(name), 0);
  ASSERT_EQ(unlink(name.c_str()), 0);
}

TEST_F(DriveTest, NestedDirectoriesListInCreationOrder) {
  ASSERT_EQ(mkdir(P("n1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("n1/n2").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("n1/n2/n3").c_str(), 0755), 0);
  for (const char* name : {"zeta", "Alpha", "mid"})
    ASSERT_EQ(WriteWhole(P("n1/n2/n3/") + name, name), 0);
  EXPECT_EQ(List(P("n1/n2/n3")), (std::vector<std::string>{"zeta", "Alpha", "mid"}));
  EXPECT_EQ(ReadWhole(P("N1/n2/N3/ALPHA")), "Alpha");  // names compare without case
  EXPECT_EQ(Errno([&] { return mkdir(P("n1/N2").c_str(), 0755); }), EEXIST);
  struct stat st {};
  ASSERT_EQ(stat(P("n1/n2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Errno([&] { return mkdir(P("missing/x").c_str(), 0755); }), ENOENT);
}

TEST_F(DriveTest, RenamesFollowPosixRules) {
  ASSERT_EQ(mkdir(P("r1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("r2").c_str(), 0755), 0);
  ASSERT_EQ(WriteWhole(P("r1/a"), "a"), 0);
  ASSERT_EQ(WriteWhole(P("r1/b"), "b"), 0);

  ASSERT_EQ(rename(P("r1/a").c_str(), P("r1/c").c_str()), 0);  // within a directory
  ASSERT_EQ(rename(P("r1/c").c_str(), P("r2/c").c_str()), 0);  // across directories
  EXPECT_EQ(ReadWhole(P("r2/c")), "a");
  ASSERT_EQ(rename(P("r2/c").c_str(), P("r2/C").c_str()), 0);  // case only
  EXPECT_EQ(List(P("r2")), std::vector<std::string>{"C"});
  ASSERT_EQ(rename(P("r1/b").c_str(), P("r2/C").c_str()), 0);  // replaces
  EXPECT_EQ(ReadWhole(P("r2/c")), "b");
  EXPECT_TRUE(List(P("r1")).empty());
  EXPECT_EQ(rename(P("r2/C").c_str(), P("r2/C").c_str()), 0);

  ASSERT_EQ(WriteWhole(P("r1/x"), "x"), 0);
  EXPECT_EQ(Errno([&] {
              return renameat2(AT_FDCWD, P("r1/x").c_str(), AT_FDCWD, P("r2/c").c_str(),
                               RENAME_NOREPLACE);
            }),
            EEXIST);
  EXPECT_EQ(Errno([&] {
              return renameat2(AT_FDCWD, P("r1/x").c_str(), AT_FDCWD, P("r2/c").c_str(),
                               RENAME_EXCHANGE);
            }),
            EINVAL);
  EXPECT_EQ(Errno([&] { return rename(P("r1/x").c_str(), P("r2").c_str()); }), EISDIR);
  EXPECT_EQ(Errno([&] { return rename(P("r1").c_str(), P("r2/c").c_str()); }), ENOTDIR);
  EXPECT_EQ(Errno([&] { return rename(P("r1").c_str(), P("r2").c_str()); }), ENOTEMPTY);
  EXPECT_EQ(Errno([&] { return rename(P("r1").c_str(), P("R1/sub").c_str()); }), EINVAL);
  EXPECT_EQ(Errno([&] { return rename(P("nothing").c_str(), P("r1/y").c_str()); }), ENOENT);

  // A directory onto an empty one replaces it, and takes its contents along.
  ASSERT_EQ(mkdir(P("r3").c_str(), 0755), 0);
  ASSERT_EQ(rename(P("r1").c_str(), P("r3").c_str()), 0);
  EXPECT_EQ(ReadWhole(P("r3/x")), "x");
  for (const char* name : {"r3/x", "r2/c"}) ASSERT_EQ(unlink(P(name).c_str()), 0);
  for (const char* name : {"r3", "r2"}) ASSERT_EQ(rmdir(P(name).c_str()), 0);
}

TEST_F(DriveTest, UnlinkAndRmdirRules) {
  ASSERT_EQ(mkdir(P("u").c_str(), 0755), 0);
  ASSERT_EQ(WriteWhole(P("u/f"), "f"), 0);
  EXPECT_EQ(Errno([&] { return rmdir(P("u").c_str()); }), ENOTEMPTY);
  EXPECT_EQ(Errno([&] { return unlink(P("u").c_str()); }), EISDIR);
  EXPECT_EQ(Errno([&] { return rmdir(P("u/f").c_str()); }), ENOTDIR);
  EXPECT_EQ(Errno([&] { return unlink(P("u/missing").c_str()); }), ENOENT);

  // A read-only file cannot be deleted until it is writable again.
  ASSERT_EQ(chmod(P("u/f").c_str(), 0444), 0);
  struct stat st {};
  ASSERT_EQ(stat(P("u/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(Errno([&] { return unlink(P("u/f").c_str()); }), EPERM);
  ASSERT_EQ(chmod(P("u/f").c_str(), 0644), 0);
  ASSERT_EQ(unlink(P("u/f").c_str()), 0);

  // A read-only directory may go once empty.
  ASSERT_EQ(chmod(P("u").c_str(), 0555), 0);
  ASSERT_EQ(rmdir(P("u").c_str()), 0);
  EXPECT_EQ(Errno([&] { return stat(P("u").c_str(), &st); }), ENOENT);
}

TEST_F(DriveTest, AnOpenHandleOutlivesTheDeletionOfItsFile) {
  int fd = open(P("held").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  std::string first = Pattern(20000, 3);
  ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(unlink(P("held").c_str()), 0);
  EXPECT_EQ(Errno([&] { return access(P("held").c_str(), F_OK); }), ENOENT);
  for (const std::string& name : List(drive_->Dir())) EXPECT_NE(name.rfind(".fuse", 0), 0u) << name;
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 20000);

  // A new file of the same name is another file.
  ASSERT_EQ(WriteWhole(P("held"), "new"), 0);
  ASSERT_EQ(write(fd, "tail", 4), 4);
  std::string back(20004, '\0');
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), 20004);
  EXPECT_EQ(back, first + "tail");
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 20004);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(ReadWhole(P("held")), "new");

  // Replaced by a rename while open: the same.
  fd = open(P("held").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(WriteWhole(P("other"), "other"), 0);
  ASSERT_EQ(rename(P("other").c_str(), P("held").c_str()), 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3);
  char three[3];
  EXPECT_EQ(pread(fd, three, 3, 0), 3);
  EXPECT_EQ(std::string(three, 3), "new");
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(ReadWhole(P("held")), "other");
  for (const std::string& name : List(drive_->Dir())) EXPECT_NE(name.rfind(".fuse", 0), 0u) << name;
  ASSERT_EQ(unlink(P("held").c_str()), 0);
}

TEST_F(DriveTest, StatOfAFileBeingWrittenLeavesItInHostMemory) {
  uint64_t before = FreeBlocks();
  int fd = open(P("busy").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  std::string data = Pattern(20000, 4);  // past the host-memory limit of a closed file
  ASSERT_EQ(write(fd, data.data(), data.size()), 20000);
  // Path-based requests while the handle is open.
  EXPECT_EQ(SizeOf(P("busy")), 20000);
  EXPECT_EQ(SizeOf(P("BUSY")), 20000);
  ASSERT_EQ(utimensat(AT_FDCWD, P("busy").c_str(), nullptr, 0), 0);
  EXPECT_EQ(FreeBlocks(), before) << "a request by path moved the open file into the store";
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(FreeBlocks(before - 5), before - 5) << "closed, its 20000 bytes take 5 blocks";
  ASSERT_EQ(unlink(P("busy").c_str()), 0);
  EXPECT_EQ(FreeBlocks(before), before);

  // The open handle is still found after its directory was renamed.
  ASSERT_EQ(mkdir(P("from").c_str(), 0755), 0);
  fd = open(P("from/busy").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), 20000);
  ASSERT_EQ(rename(P("from").c_str(), P("To").c_str()), 0);
  EXPECT_EQ(SizeOf(P("to/BUSY")), 20000);
  EXPECT_EQ(FreeBlocks(), before);
  ASSERT_EQ(write(fd, "!", 1), 1);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(ReadWhole(P("To/busy")), data + "!");
  ASSERT_EQ(unlink(P("To/busy").c_str()), 0);
  ASSERT_EQ(rmdir(P("To").c_str()), 0);
}

TEST_F(DriveTest, StatvfsReportsTheStoreSpace) {
  struct statvfs st {};
  ASSERT_EQ(statvfs(drive_->Dir().c_str(), &st), 0);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_namemax, 255u);
  uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  EXPECT_GT(total, 0u);
  EXPECT_EQ(total % 33554432, 0u);
  EXPECT_EQ(st.f_bavail, st.f_bfree);

  std::string data = Pattern(40000000, 5);
  ASSERT_EQ(WriteWhole(P("space"), data), 0);
  uint64_t expected = st.f_bfree - (40000000u + 4095) / 4096;
  EXPECT_EQ(FreeBlocks(expected), expected);
  ASSERT_EQ(unlink(P("space").c_str()), 0);
  EXPECT_EQ(FreeBlocks(st.f_bfree), st.f_bfree);
}

TEST_F(DriveTest, TimesRoundTripInHundredNanosecondSteps) {
  ASSERT_EQ(WriteWhole(P("t"), "t"), 0);
  struct timespec times[2] = {{1000000000, 123456700}, {1200000000, 987654300}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("t").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(stat(P("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456700);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654300);

  // Before 1970, and an omitted time keeps its value.
  struct timespec old[2] = {{0, UTIME_OMIT}, {-2, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("t").c_str(), old, 0), 0);
  ASSERT_EQ(stat(P("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, -2);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  ASSERT_EQ(unlink(P("t").c_str()), 0);
}

TEST_F(DriveTest, UnsupportedRequestsAndBadNamesAreRefusedClearly) {
  ASSERT_EQ(WriteWhole(P("plain"), "p"), 0);
  EXPECT_EQ(Errno([&] { return symlink("plain", P("sym").c_str()); }), EPERM);
  EXPECT_EQ(Errno([&] { return link(P("plain").c_str(), P("hard").c_str()); }), EPERM);
  EXPECT_EQ(Errno([&] { return mknod(P("fifo").c_str(), S_IFIFO | 0644, 0); }), EPERM);
  EXPECT_EQ(Errno([&] { return chown(P("plain").c_str(), 12345, 12345); }), EPERM);
  EXPECT_EQ(Errno([&] { return setxattr(P("plain").c_str(), "user.k", "v", 1, 0); }), EOPNOTSUPP);
  EXPECT_EQ(Errno([&] { return open(P("back\\slash").c_str(), O_CREAT | O_WRONLY, 0644); }),
            EINVAL);
  EXPECT_EQ(Errno([&] { return open(P(std::string(256, 'n')).c_str(), O_CREAT | O_WRONLY, 0644); }),
            ENAMETOOLONG);
  ASSERT_EQ(WriteWhole(P(std::string(255, 'n')), "ok"), 0);
  for (const char* name : {"plain", "sym", "hard", "fifo"}) unlink(P(name).c_str());
  ASSERT_EQ(unlink(P(std::string(255, 'n')).c_str()), 0);
}

TEST_F(DriveTest, UnmountAndMountAgainKeepsEveryFile) {
  ASSERT_EQ(mkdir(P("keep").c_str(), 0755), 0);
  std::string big = Pattern(33554433, 6);
  ASSERT_EQ(WriteWhole(P("keep/big"), big), 0);
  ASSERT_EQ(WriteWhole(P("keep/small"), "small"), 0);
  ASSERT_TRUE(drive_->Toggle(false)) << drive_->Log();
  ASSERT_TRUE(drive_->Toggle(true)) << drive_->Log();
  EXPECT_EQ(List(P("keep")), (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(Digest(ReadWhole(P("keep/big"))), Digest(big));
  EXPECT_EQ(ReadWhole(P("keep/small")), "small");
  for (const char* name : {"keep/big", "keep/small"}) ASSERT_EQ(unlink(P(name).c_str()), 0);
  ASSERT_EQ(rmdir(P("keep").c_str()), 0);
}

}  // namespace
}  // namespace orbelune::e2e
