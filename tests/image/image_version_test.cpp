// Images written by earlier versions of the program stay readable: a small
// version-1 image is kept in fixtures/ and must load as the tree it was
// written from (its items without a mode, an owner or a change time, as
// items made through the Windows side). ORBELUNE_WRITE_IMAGE_FIXTURE=PATH writes that image anew,
// which is only right while this program writes version 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "image/image_format.h"
#include "image_rig.h"

namespace orbelune::test {
namespace {

// Every kind of record version 1 knows: directories empty and full, files in
// host memory and in the store, an empty file, a named-stream item, a name
// outside ASCII, and attributes beyond the plain ones.
void BuildVersionOneTree(ImageRig& rig) {
  ImageRig::Stamp(rig.Root(), 132000000000000000ull);
  rig.Root()->ChangeTime = 0;  // version 1 keeps none: the write time stands in
  tfileitem* readme =
      rig.AddFile(rig.Root(), u"Readme.txt", Pattern(1, 100), 132000000010000000ull);
  readme->Attributes = FILE_ATTRIBUTE_READONLY | kArchiveAttribute;
  rig.AddFile(rig.Root(), u"Readme.txt:note", Pattern(2, 20), 132000000020000000ull);
  tfileitem* docs = rig.AddDir(rig.Root(), u"docs", 132000000030000000ull);
  rig.AddFile(docs, u"big.bin", Pattern(3, 9000), 132000000040000000ull);
  tfileitem* deeper = rig.AddDir(docs, u"deeper", 132000000050000000ull);
  rig.AddFile(deeper, u"nothing", {}, 132000000060000000ull);
  rig.AddDir(rig.Root(), u"empty", 132000000070000000ull);
  rig.AddFile(rig.Root(), u"\u00f1and\u00fa.txt", Pattern(4, 3), 132000000080000000ull);
}

std::string ReadFixture() {
  std::ifstream in(ORBELUNE_IMAGE_FIXTURES "/version-1.img", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(ImageVersions, AVersionOneImageLoadsAsTheTreeItWasWrittenFrom) {
  ImageRig expected(1);
  BuildVersionOneTree(expected);
  if (const char* out = std::getenv("ORBELUNE_WRITE_IMAGE_FIXTURE")) {
    ASSERT_EQ(image::kVersion, 1u) << "the fixture must stay a version-1 image";
    ASSERT_TRUE(expected.Save("v1"));
    std::ofstream(out, std::ios::binary) << expected.files.Files["v1"];
  }

  ImageRig rig(1);
  rig.files.Files["v1"] = ReadFixture();
  ASSERT_FALSE(rig.files.Files["v1"].empty()) << "fixture missing";
  std::string error;
  ASSERT_TRUE(rig.Load("v1", &error)) << error;
  EXPECT_EQ(Describe(rig.tree), Describe(expected.tree));
  EXPECT_EQ(CheckTree(rig.tree), "");
}

}  // namespace
}  // namespace orbelune::test
