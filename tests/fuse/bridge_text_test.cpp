// The bridge's one status table, its path and text conversions, and the
// mount's flags read from the mount table.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/posix_abi.h"
#include "platform/fuse/mount_flags.h"
#include "platform/fuse/path_text.h"
#include "platform/fuse/status_errno.h"

namespace orbelune {
namespace {

TEST(StatusErrno, DeniedAndUndeletableDifferAndTheUnexpectedIsAnIoError) {
  EXPECT_EQ(ErrnoFromStatus(STATUS_SUCCESS), 0);
  EXPECT_EQ(ErrnoFromStatus(STATUS_ACCESS_DENIED), EACCES);
  EXPECT_EQ(ErrnoFromStatus(STATUS_CANNOT_DELETE), EPERM);
  EXPECT_EQ(ErrnoFromStatus(STATUS_OBJECT_PATH_NOT_FOUND), ENOENT);
  EXPECT_EQ(ErrnoFromStatus(STATUS_INVALID_DEVICE_REQUEST), EOPNOTSUPP);
  EXPECT_EQ(ErrnoFromStatus(Status(0xC0000001)), EIO);
  EXPECT_EQ(ErrnoFromStatus(Status(0x80000005)), EIO);
}

TEST(VolumePath, SeparatorsNamesAndRefusals) {
  struct Case {
    std::string in;
    int result;
    std::u16string out;
  };
  const Case cases[] = {
      {"/", 0, u"\\"},
      {"/a", 0, u"\\a"},
      {"/Dir/Sub/file.txt", 0, u"\\Dir\\Sub\\file.txt"},
      {"/\xC3\xA9t\xC3\xA9", 0, u"\\\u00E9t\u00E9"},
      {"/\xF0\x9F\x98\x80", 0, u"\\\U0001F600"},
      {"/" + std::string(255, 'x'), 0, u"\\" + std::u16string(255, u'x')},
      {"/" + std::string(256, 'x'), -ENAMETOOLONG, u""},
      {"/ok/" + std::string(256, 'x') + "/y", -ENAMETOOLONG, u""},
      {"/a\\b", -EINVAL, u""},
      {"/bad\xFF", -EINVAL, u""},
      {"/cut\xC3", -EINVAL, u""},
      {"/overlong\xC0\xAF", -EINVAL, u""},
      {"/surrogate\xED\xA0\x80", -EINVAL, u""},
  };
  for (const Case& c : cases) {
    std::u16string out;
    EXPECT_EQ(VolumePathFromFuse(c.in, &out), c.result) << c.in;
    if (c.result == 0) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(VolumeText, Utf16BackToUtf8AndUpperCase) {
  EXPECT_EQ(Utf8FromUtf16(u"plain"), "plain");
  EXPECT_EQ(Utf8FromUtf16(u"\u00E9\u20AC\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A lone surrogate cannot be UTF-8: it becomes U+FFFD.
  EXPECT_EQ(Utf8FromUtf16(std::u16string(1, char16_t(0xD800)) + u"a"),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(UpperAscii(u"\\Read Me.txt \u00E9z"), u"\\READ ME.TXT \u00E9Z");
}

// Text that must be taken whatever it holds (a settings file): each byte
// that starts no well-formed sequence stands for itself as U+FFFD.
TEST(VolumeText, ReplacingDecoderKeepsGoingPastBadBytes) {
  EXPECT_EQ(Utf16FromUtf8Replacing("\xC3\xA9\xF0\x9F\x98\x80"), u"\u00E9\U0001F600");
  EXPECT_EQ(Utf16FromUtf8Replacing("a\xFF"
                                   "b\xC3"),
            u"a\uFFFDb\uFFFD");
  EXPECT_EQ(Utf16FromUtf8Replacing("\xC0\xAFz\xED\xA0\x80"), u"\uFFFD\uFFFDz\uFFFD\uFFFD\uFFFD");
}

// The topmost mount of this program at the point decides; other types and
// points do not count; paths come escaped.
TEST(MountFlags, FromTheMountTable) {
  const std::string table =
      "22 1 0:21 / /mnt/a rw,relatime shared:1 - tmpfs tmpfs rw\n"
      "40 22 0:40 / /mnt/a rw,nosuid,nodev,relatime - fuse.orbelune orbelune rw,user_id=0\n"
      "41 22 0:41 / /mnt/b\\040c rw,noatime - fuse.orbelune orbelune rw\n"
      "42 22 0:42 / /mnt/d ro,nosuid,nodev - fuse.orbelune orbelune ro\n"
      "43 22 0:43 / /mnt/e rw,nosuid,nodev - fuse.orbelune orbelune rw\n"
      "44 40 0:44 / /mnt/a rw,noatime - fuse.orbelune orbelune rw\n";
  const struct {
    const char* point;
    bool found;
    uint32_t flags;
  } cases[] = {
      {"/mnt/a", true, kPosixMountNoAccessTimes},
      {"/mnt/b c", true, kPosixMountNoAccessTimes},
      {"/mnt/d", true, kPosixMountReadOnly | kPosixMountStrictAccessTimes},
      {"/mnt/e", true, kPosixMountStrictAccessTimes},
      {"/mnt/b", false, 0},
      {"/mnt", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t flags = 0;
    EXPECT_EQ(bridge::MountFlagsIn(table, c.point, &flags), c.found) << c.point;
    EXPECT_EQ(flags, c.flags) << c.point;
  }
  uint32_t flags = 0;
  EXPECT_TRUE(bridge::MountFlagsIn(table.substr(0, table.rfind("44 40")), "/mnt/a", &flags));
  EXPECT_EQ(flags, 0u) << "relatime";
}

}  // namespace
}  // namespace orbelune
