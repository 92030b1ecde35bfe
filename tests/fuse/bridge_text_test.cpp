// The bridge's one status table and its path and text conversions.
#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
}  // namespace orbelune
