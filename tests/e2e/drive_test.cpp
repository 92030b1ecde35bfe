// The drive through a real mount where POSIX alone has something to say:
// rename rules, refused requests, requests by path on an open file, and an
// unmount and mount again. The behaviour shared with every other way of
// reaching the drive is in tests/behaviour.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e/drive_fixture.h"
#include "e2e/drive_io.h"

namespace orbelune::e2e {
namespace {

// Rules of a POSIX rename that the volume's own move does not have (the
// behaviour suite has the renames both agree on).
TEST_F(DriveTest, RenamesFollowPosixRules) {
  ASSERT_EQ(mkdir(P("r1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("r2").c_str(), 0755), 0);
  ASSERT_EQ(WriteWhole(P("r1/x"), "x"), 0);
  ASSERT_EQ(WriteWhole(P("r2/c"), "c"), 0);
  EXPECT_EQ(Errno([&] {
              return renameat2(AT_FDCWD, P("r1/x").c_str(), AT_FDCWD, P("r2/c").c_str(),
                               RENAME_EXCHANGE);
            }),
            EINVAL);
  EXPECT_EQ(Errno([&] { return rename(P("r1/x").c_str(), P("r2").c_str()); }), EISDIR);
  EXPECT_EQ(Errno([&] { return rename(P("r1").c_str(), P("r2/c").c_str()); }), ENOTDIR);
  EXPECT_EQ(Errno([&] { return rename(P("r1").c_str(), P("r2").c_str()); }), ENOTEMPTY);

  // A directory onto an empty one replaces it, and takes its contents along.
  ASSERT_EQ(mkdir(P("r3").c_str(), 0755), 0);
  ASSERT_EQ(rename(P("r1").c_str(), P("r3").c_str()), 0);
  EXPECT_EQ(ReadWhole(P("r3/x")), "x");
  for (const char* name : {"r3/x", "r2/c"}) ASSERT_EQ(unlink(P(name).c_str()), 0);
  for (const char* name : {"r3", "r2"}) ASSERT_EQ(rmdir(P(name).c_str()), 0);
}
// Requests by path while a file is open go to its open handle: a short-lived
// handle of their own would move the file into the store when it closes.
TEST_F(DriveTest, StatOfAFileBeingWrittenLeavesItInHostMemory) {
  uint64_t before = FreeBlocks();
  const int64_t hostBefore = StatusFigure("file_block_bytes");
  ASSERT_GE(hostBefore, 0);
  // Its host block, until it moves into the store once closed.
  auto inHostMemory = [&] { return StatusFigure("file_block_bytes") - hostBefore; };
  int fd = open(P("busy").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  std::string data = Pattern(20000, 4);  // past the host-memory limit of a closed file
  ASSERT_EQ(write(fd, data.data(), data.size()), 20000);
  EXPECT_EQ(SizeOf(P("busy")), 20000);
  EXPECT_EQ(SizeOf(P("BUSY")), 20000);
  ASSERT_EQ(utimensat(AT_FDCWD, P("busy").c_str(), nullptr, 0), 0);
  EXPECT_EQ(inHostMemory(), 20000) << "a request by path moved the open file into the store";
  EXPECT_EQ(FreeBlocks(), before - 5) << "its 20000 bytes take 5 blocks in host memory too";
  ASSERT_EQ(close(fd), 0);
  EXPECT_TRUE(WaitUntil([&] { return inHostMemory() == 0; }))
      << "closed, it did not move into the store";
  EXPECT_EQ(FreeBlocks(), before - 5) << "and takes the same 5 blocks there";
  ASSERT_EQ(unlink(P("busy").c_str()), 0);
  EXPECT_EQ(FreeBlocks(before), before);

  // The same after the open file's directory was renamed.
  ASSERT_EQ(mkdir(P("from").c_str(), 0755), 0);
  fd = open(P("from/busy").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), 20000);
  ASSERT_EQ(rename(P("from").c_str(), P("To").c_str()), 0);
  EXPECT_EQ(SizeOf(P("to/BUSY")), 20000);
  EXPECT_EQ(inHostMemory(), 20000);
  ASSERT_EQ(close(fd), 0);
  ASSERT_EQ(unlink(P("To/busy").c_str()), 0);
  ASSERT_EQ(rmdir(P("To").c_str()), 0);
}
TEST_F(DriveTest, UnsupportedRequestsAndBadNamesAreRefusedClearly) {
  ASSERT_EQ(WriteWhole(P("plain"), "p"), 0);
  EXPECT_EQ(Errno([&] { return link(P("plain").c_str(), P("hard").c_str()); }), EPERM);
  // Twice: the kernel answers later attribute requests itself, and the same.
  for (int round = 0; round < 2; ++round) {
    const std::string name = P("plain");
    const char* plain = name.c_str();
    char value[8];
    EXPECT_EQ(Errno([&] { return setxattr(plain, "user.k", "v", 1, 0); }), EOPNOTSUPP);
    EXPECT_EQ(Errno([&] { return static_cast<int>(getxattr(plain, "user.k", value, 8)); }),
              EOPNOTSUPP);
    EXPECT_EQ(Errno([&] { return removexattr(plain, "user.k"); }), EOPNOTSUPP);
    EXPECT_EQ(listxattr(plain, value, sizeof value), 0);
  }
  // A backslash would be a separator to the volume.
  EXPECT_EQ(Errno([&] { return open(P("back\\slash").c_str(), O_CREAT | O_WRONLY, 0644); }),
            EINVAL);
  EXPECT_EQ(Errno([&] { return open(P(std::string(256, 'n')).c_str(), O_CREAT | O_WRONLY, 0644); }),
            ENAMETOOLONG);
  for (const char* name : {"plain", "hard"}) unlink(P(name).c_str());
  struct statvfs st {};
  ASSERT_EQ(statvfs(drive_->Dir().c_str(), &st), 0);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_frsize, 4096u);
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

// A file still open at an unmount, deleted before it or after the next
// mount: its space comes back once, neither kept for good nor given back
// twice (the bridge ends its handles, then the program lets go of what the
// old mount held).
TEST_F(DriveTest, AFileOpenAtAnUnmountGivesItsSpaceBackWhenDeleted) {
  const uint64_t start = FreeBlocks();
  const std::string data = Pattern(100000, 8);  // 25 blocks once closed
  for (bool deletedBefore : {true, false}) {
    SCOPED_TRACE(deletedBefore ? "deleted before" : "deleted after");
    ASSERT_EQ(WriteWhole(P("held"), data), 0);
    ASSERT_EQ(FreeBlocks(start - 25), start - 25);
    int fd = open(P("held").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (deletedBefore) {
      ASSERT_EQ(unlink(P("held").c_str()), 0);
    }
    ASSERT_TRUE(drive_->Toggle(false)) << drive_->Log();
    close(fd);
    ASSERT_TRUE(drive_->Toggle(true)) << drive_->Log();
    if (!deletedBefore) {
      ASSERT_EQ(unlink(P("held").c_str()), 0);
    }
    EXPECT_EQ(FreeBlocks(start), start);
  }
}

// Large writes come spliced, in pieces the kernel cuts at its request limit
// wherever they start; small ones and reads in between come as usual. Every
// alignment must land where it was written, and a write the drive has no
// room for must fail alone, with the drive serving on.
TEST_F(DriveTest, LargeWritesLandAtAnyAlignmentAndAFullDriveServesOn) {
  struct Piece {
    off_t at;
    size_t length;
  } pieces[] = {
      {0, 1 << 20},           {1, 1 << 20},       {4095, 3 << 20}, {100, 17},
      {(1 << 20) - 7, 70000}, {5 << 20, 1 << 20}, {12345, 4096},   {(2 << 20) + 4096, 2 << 20},
  };
  std::string model;
  int fd = open(P("aligned").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  uint64_t seed = 50;
  for (const Piece& p : pieces) {
    const std::string bytes = Pattern(p.length, seed++);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), p.at), static_cast<ssize_t>(bytes.size()));
    if (model.size() < p.at + p.length) model.resize(p.at + p.length, '\0');
    model.replace(static_cast<size_t>(p.at), p.length, bytes);
    std::string back(p.length, '\0');
    ASSERT_EQ(pread(fd, back.data(), back.size(), p.at), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, bytes);
  }
  close(fd);
  EXPECT_EQ(Digest(ReadWhole(P("aligned"))), Digest(model));

  fd = open(P("filler").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block = Pattern(1 << 20, 60);
  int error = 0;
  for (int i = 0; i < 1024 && error == 0; ++i) {
    if (write(fd, block.data(), block.size()) < 0) error = errno;
  }
  EXPECT_EQ(error, ENOSPC);
  close(fd);
  EXPECT_EQ(Digest(ReadWhole(P("aligned"))), Digest(model));
  ASSERT_EQ(unlink(P("filler").c_str()), 0);
  // Its space comes back once the kernel's release of it is served, which
  // may come after the unlink.
  ASSERT_TRUE(WaitUntil([&] { return FreeBlocks() >= block.size() / 4096; }));
  ASSERT_EQ(WriteWhole(P("after"), block), 0);
  EXPECT_EQ(ReadWhole(P("after")), block);
  ASSERT_EQ(unlink(P("after").c_str()), 0);
  ASSERT_EQ(unlink(P("aligned").c_str()), 0);
}

// Files in host memory count against the drive's size: once it is full, new
// files of any size get no byte, and the drive's memory stays where it was.
TEST_F(DriveTest, AFullDriveTakesNoMoreHostMemory) {
  int fd = open(P("filler").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Whole megabytes first, then single blocks up to the last (past the end
  // of the drive the answer is EFBIG).
  for (size_t piece : {size_t{1} << 20, size_t{4096}}) {
    const std::string bytes = Pattern(piece, 70);
    int error = 0;
    for (int i = 0; i < 1 << 17 && error == 0; ++i) {
      if (write(fd, bytes.data(), bytes.size()) < 0) error = errno;
    }
    ASSERT_TRUE(error == ENOSPC || error == EFBIG) << strerror(error);
  }
  close(fd);
  EXPECT_EQ(FreeBlocks(), 0u);
  const int64_t resident = StatusFigure("host_resident_bytes");
  if (resident < 0) GTEST_SKIP() << "the drive cannot tell its resident memory";

  const std::string block = Pattern(1 << 20, 71);
  for (int i = 0; i < 10; ++i) {
    const size_t mib = 1 + static_cast<size_t>(i) * 39 / 9;  // 1 to 40 MiB
    SCOPED_TRACE(testing::Message() << "file of " << mib << " MiB");
    const std::string name = P("more" + std::to_string(i));
    fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    size_t written = 0;
    int error = 0;
    for (size_t m = 0; m < mib && error == 0; ++m) {
      const ssize_t n = write(fd, block.data(), block.size());
      if (n < 0) error = errno;
      written += n > 0 ? static_cast<size_t>(n) : 0;
    }
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(SizeOf(name), 0);
  }
  EXPECT_EQ(FreeBlocks(), 0u);
  EXPECT_LE(StatusFigure("host_resident_bytes"), resident + (64 << 20));

  ASSERT_EQ(unlink(P("filler").c_str()), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(unlink(P("more" + std::to_string(i)).c_str()), 0);
}

}  // namespace
}  // namespace orbelune::e2e
