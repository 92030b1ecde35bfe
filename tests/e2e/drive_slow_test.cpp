// Large transfers through a real mount: more data than the host cache slots
// hold, so chunks are written back and fetched again on the way.
#include <gtest/gtest.h>

#include "e2e/drive_io.h"
#include "e2e/mounted_drive.h"

namespace orbelune::e2e {
namespace {

TEST(DriveSlowTest, FilesLargerThanTheCacheSlotsReadBackIntact) {
  std::string why = MountedDrive::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  MountedDrive drive;
  ASSERT_TRUE(drive.Start({"--size", "512M"})) << drive.Log();
  // Four slots of 32 MiB hold 128 MiB: 200 MiB cannot stay in them.
  std::string first = Pattern(200u << 20, 7);
  ASSERT_EQ(WriteWhole(drive.Path("first"), first), 0);
  std::string second = Pattern((48u << 20) + 12345, 8);
  ASSERT_EQ(WriteWhole(drive.Path("second"), second), 0);
  EXPECT_EQ(Digest(ReadWhole(drive.Path("first"))), Digest(first));
  EXPECT_EQ(Digest(ReadWhole(drive.Path("second"))), Digest(second));
  EXPECT_EQ(Digest(ReadWhole(drive.Path("first"))), Digest(first));
  EXPECT_EQ(drive.Stop(), 0) << drive.Log();
  EXPECT_EQ(drive.Log().find("Error"), std::string::npos) << drive.Log();
}

}  // namespace
}  // namespace orbelune::e2e
