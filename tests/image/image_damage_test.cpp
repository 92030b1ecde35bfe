// Damaged images are refused with a message that names the first bad part,
// the image file stays as it was, and the drive stays empty: cut short at
// every part, a flipped bit in every part, versions this program does not
// read, files that are no image, and records whose checksum is right but
// whose content is impossible.
#include <gtest/gtest.h>

#include <functional>

#include "image/crc32c.h"
#include "image/image_format.h"
#include "image_rig.h"

namespace orbelune::test {
namespace {

using namespace image;

// Where the parts of a well-formed image lie.
struct Layout {
  explicit Layout(const std::string& image) : bytes(Bytes(image)) {
    size_t at = kHeaderBytes;
    for (uint64_t i = 0; i < Get64(bytes + kHeaderItems); ++i) {
      records.push_back(at);
      at += Get32(bytes + at);
    }
    const uint32_t block = Get32(bytes + kHeaderBlockBytes);
    for (size_t record : records) {
      content.push_back(at);
      if (Get16(bytes + record + kRecordKind) == kKindFile)
        at += ContentSpan(Get64(bytes + record + kRecordSize), block);
    }
    end = at;
  }
  static const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }
  const unsigned char* bytes;
  std::vector<size_t> records;
  std::vector<size_t> content;  // where each record's content begins
  size_t end = 0;
};

unsigned char* At(std::string& image, size_t offset) {
  return reinterpret_cast<unsigned char*>(image.data()) + offset;
}

// Gives the header (and the end mark's copy of it) a matching checksum.
void SealHeader(std::string& image) {
  const uint32_t crc = Crc32c(At(image, 0), kHeaderChecksum);
  Put32(At(image, kHeaderChecksum), crc);
  unsigned char* end = At(image, image.size() - kEndBytes);
  Put32(end + 8, crc);
  Put32(end + 12, Crc32c(end, 12));
}

void SealRecord(std::string& image, size_t record) {
  const uint32_t length = Get32(At(image, record));
  Put32(At(image, record + length - 4), Crc32c(At(image, record), length - 4));
}

// A field of a later version after the name of the record at `record`.
void InsertField(std::string& image, size_t record, uint16_t flags) {
  unsigned char field[kFieldHeaderBytes + 4] = {};
  Put16(field, 9);
  Put16(field + 2, flags);
  Put32(field + 4, 4);
  const uint32_t length = Get32(At(image, record));
  image.insert(record + length - 4, reinterpret_cast<const char*>(field), sizeof field);
  Put32(At(image, record), length + sizeof field);
  SealRecord(image, record);
  Put64(At(image, kHeaderRecordBytes), Get64(At(image, kHeaderRecordBytes)) + sizeof field);
  SealHeader(image);
}

// The image of a drive holding one file, as a drive that does not check what
// the volume checks could save it.
std::string ImageOfOneFile(const std::u16string& name, size_t size, uint32_t mode = 0) {
  ImageRig maker(1);
  maker.AddFile(maker.Root(), name, Pattern(5, size))->Mode = mode;
  EXPECT_TRUE(maker.Save("one"));
  return maker.files.Files["one"];
}

class ImageDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records: 0 root, 1 a, 2 c (two blocks), 3 d, 4 d\b, 5 e, 6 a:s.
    rig.AddFile(rig.Root(), u"a", Pattern(1, 10), 10);
    rig.AddFile(rig.Root(), u"c", Pattern(2, (1 << 20) + 100), 20);
    tfileitem* d = rig.AddDir(rig.Root(), u"d", 30);
    rig.AddFile(d, u"b", Pattern(3, 20), 40);
    rig.AddDir(rig.Root(), u"e", 50);
    rig.AddFile(rig.Root(), u"a:s", Pattern(4, 5), 60);
    alike = Describe(rig.tree);
    ASSERT_TRUE(rig.Save("img"));
    good = rig.files.Files["img"];
    rig.Clear();
  }

  // Loads `image`; the message when refused, empty when loaded.
  std::string Refusal(const std::string& image) {
    rig.files.Files["img"] = image;
    std::string error;
    if (rig.Load("img", &error)) return "";
    EXPECT_EQ(rig.files.Files["img"], image) << "the image file was changed";
    EXPECT_TRUE(rig.Root()->Children.empty()) << "a refused image left items behind";
    EXPECT_EQ(rig.store.FreeBytes(), rig.store.Capacity());
    EXPECT_EQ(CheckTree(rig.tree), "");
    return error;
  }

  ImageRig rig{1};
  std::string good;
  std::vector<std::string> alike;
};

TEST_F(ImageDamageTest, EachDamageIsRefusedNamingTheFirstBadPart) {
  const Layout l(good);
  auto cut = [&](size_t n) { return good.substr(0, n); };
  auto flip = [&](size_t offset) {
    std::string s = good;
    *At(s, offset) ^= 0x10;
    return s;
  };
  auto edit = [&](const std::function<void(std::string&)>& change) {
    std::string s = good;
    change(s);
    return s;
  };
  auto resealed = [&](size_t record, size_t field, auto value) {
    return edit([&](std::string& s) {
      if constexpr (sizeof(value) == 2) Put16(At(s, l.records[record] + field), value);
      if constexpr (sizeof(value) == 4) Put32(At(s, l.records[record] + field), value);
      SealRecord(s, l.records[record]);
    });
  };
  const struct {
    const char* name;
    std::string image;
    const char* message;
  } cases[] = {
      {"empty file", "", "header: the file is empty"},
      {"another file type", "\x89PNG\r\n\x1a\n" + std::string(100, 'x'),
       "header: not a drive image"},
      {"text", "hello, world\n", "header: not a drive image"},
      {"cut in the header", cut(40), "header: the file ends inside it"},
      {"cut in a record", cut(l.records[2] + 10), "record 2: the file ends inside it"},
      {"cut in a file's content", cut(l.content[2] + 500000),
       "record 2: the file ends inside its content"},
      {"cut before the end mark", cut(l.end), "end mark: missing"},
      {"cut in the end mark", cut(good.size() - 5), "end mark: missing"},
      {"bit in the header", flip(30), "header: damaged"},
      {"bit in a record's name", flip(l.records[4] + kRecordName), "record 4: damaged"},
      {"bit in a record's length", flip(l.records[1] + 1), "record 1: damaged"},
      {"bit in a content block", flip(l.content[2] + kBlockBytes + 4 + 7),
       "record 2: content block 1 is damaged"},
      {"bit in the end mark", flip(l.end + 3), "end mark: damaged"},
      {"a later version", edit([](std::string& s) {
         Put32(At(s, kHeaderVersion), kVersion + 1);
         SealHeader(s);
       }),
       "header: version 3 is not one this program reads (1 to 2)"},
      {"unknown kind", resealed(3, kRecordKind, uint16_t{7}), "record 3: kind 7"},
      {"parent after it", resealed(4, kRecordParent, uint32_t{5}),
       "record 4: its parent 5 is not an earlier directory"},
      {"parent is a file", resealed(4, kRecordParent, uint32_t{1}),
       "record 4: its parent 1 is not an earlier directory"},
      {"name taken", resealed(2, kRecordName, uint16_t{u'A'}),
       "record 2: its name is already taken"},
      {"backslash in a name", resealed(2, kRecordName, uint16_t{u'\\'}),
       "record 2: its name holds a backslash"},
      {"a name no system can open", resealed(2, kRecordName, uint16_t{u'.'}),
       "record 2: its name is . or .."},
      {"a lone surrogate in a name", resealed(2, kRecordName, uint16_t{0xDC00}),
       "record 2: its name holds a UTF-16 surrogate without its pair"},
      {"a name Linux cannot reach", ImageOfOneFile(std::u16string(255, u'\u4e2d'), 1),
       "record 1: its name takes 765 bytes of UTF-8, more than the 255 Linux allows"},
      {"a link target longer than a link holds",
       ImageOfOneFile(u"link", kMaxLinkTarget, kPosixSymlink | 0777),
       "record 1: its symbolic link's target is 4096 bytes long, more than the 4095"},
      {"field it must know", edit([&](std::string& s) { InsertField(s, l.records[1], 0); }),
       "record 1: field 9 is not one this program knows"},
      // Record 3 is the directory d: one unit of name before its POSIX field.
      {"a POSIX field of another size", resealed(3, kRecordName + 2 + 4, uint32_t{kPosixBytes - 8}),
       "record 3: damaged (its POSIX field"},
      {"a file's mode on a directory",
       resealed(3, kRecordName + 2 + kFieldHeaderBytes + kPosixMode,
                uint32_t{kPosixRegular | 0644}),
       "record 3: its mode 0100644 does not fit its kind"},
      {"a directory's mode on a file",
       resealed(1, kRecordName + 2 + kFieldHeaderBytes + kPosixMode,
                uint32_t{kPosixDirectory | 0755}),
       "record 1: its mode 040755 does not fit its kind"},
      {"a mode with bits no mode has",
       resealed(1, kRecordName + 2 + kFieldHeaderBytes + kPosixMode, uint32_t{01000000}),
       "record 1: its mode 01000000 does not fit its kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = Refusal(c.image);
    EXPECT_NE(message.find("cannot load the drive image img: " + std::string(c.message)),
              std::string::npos)
        << message;
  }
  // The rig itself is sound: the good image still loads, and so do the
  // longest name and link target that every system reaches.
  EXPECT_EQ(Refusal(ImageOfOneFile(std::u16string(85, u'\u4e2d'), 1)), "");
  rig.Clear();
  EXPECT_EQ(Refusal(ImageOfOneFile(u"link", kMaxLinkTarget - 1, kPosixSymlink | 0777)), "");
  rig.Clear();
  EXPECT_EQ(Refusal(good), "");
  EXPECT_EQ(Describe(rig.tree), alike);
}

TEST_F(ImageDamageTest, FieldsALaterVersionMarksSkippableAreSkipped) {
  const Layout l(good);
  std::string image = good;
  InsertField(image, l.records[4], kFieldSkippable);
  EXPECT_EQ(Refusal(image), "");
  EXPECT_EQ(Describe(rig.tree), alike);
}

}  // namespace
}  // namespace orbelune::test
