// What the built program carries for the system and the user: its version
// record (as Explorer's Details tab reads it), its application manifest and
// its icon, read back from the executable's resources.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "programs/windows/panel_layout.h"
#include "programs/windows/resource_ids.h"
#include "tests/win32/win_probe.h"

namespace orbelune::test {
namespace {

// Each test gets two views of the same executable: its version block copied into version_, and a
// module handle mapped as data, so none of the program's code runs. The version test queries
// version_, partly through VersionString, while the manifest and icon tests look up resources
// through module_. Pointers taken from either view point into it and must not outlive the fixture.
class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = WindowsPath(ORBELUNE_PROGRAM);
    DWORD ignored = 0;
    // A size of zero means there is no version record; a fatal failure here also keeps the test
    // body from running.
    const DWORD size = GetFileVersionInfoSizeA(program_.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version record in " << program_;
    version_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(program_.c_str(), 0, size, version_.data()));
    module_ = LoadLibraryExA(program_.c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so the handle may still be null.
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // A string of the version record in its first language, as Explorer reads it.
  std::string VersionString(const char* name) {
    // Each entry of the translation table is a pair of 16-bit values, language first. The query
    // sets the pointer into version_, so nothing is freed, and the length check makes sure at
    // least one whole pair is there.
    struct Translation {
      WORD language, code_page;
    }* translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(version_.data(), "\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &length) ||
        length < sizeof(Translation)) {
      return "(no translation)";
    }
    char path[128];
    // Strings are filed under both numbers as eight hex digits: language 0x0409 with code page
    // 0x04b0 gives \StringFileInfo\040904b0\ProductName.
    wsprintfA(path, "\\StringFileInfo\\%04x%04x\\%s", translations->language,
              translations->code_page, name);
    char* value = nullptr;
    if (!VerQueryValueA(version_.data(), path, reinterpret_cast<void**>(&value), &length)) {
      return "(missing)";
    }
    // For strings the length counts the terminating null, which is dropped here; a zero length
    // yields an empty string instead of wrapping around.
    return std::string(value, length > 0 ? length - 1 : 0);
  }

  std::string program_;
  std::vector<char> version_;
  HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, VersionRecordNamesTheProductAndTheProjectVersion) {
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(version_.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Major sits in the high word and minor in the low one, so 1.2 reads 0x00010002. The patch
  // number fills the high word of the second half, leaving its low word zero.
  EXPECT_EQ(fixed->dwFileVersionMS,
            static_cast<DWORD>(ORBELUNE_VERSION_MAJOR << 16 | ORBELUNE_VERSION_MINOR));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(ORBELUNE_VERSION_PATCH << 16));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  // The lowest version that passes is 1.0.1, which gives 10000 + 0 + 1 = 10001.
  EXPECT_GE(ORBELUNE_VERSION_MAJOR * 10000 + ORBELUNE_VERSION_MINOR * 100 + ORBELUNE_VERSION_PATCH,
            10001);

  EXPECT_EQ(VersionString("ProductName"), "Quillmark Orbelune");
  EXPECT_EQ(VersionString("FileVersion"), ORBELUNE_VERSION);
  EXPECT_EQ(VersionString("ProductVersion"), ORBELUNE_VERSION);
  EXPECT_EQ(VersionString("OriginalFilename"), "orbelune.exe");
  EXPECT_NE(VersionString("FileDescription").find("Quillmark Orbelune"), std::string::npos);
  EXPECT_NE(VersionString("LegalCopyright").find("Quillmark Orbelune developers"),
            std::string::npos);
  // The panel's own version line says the same.
  EXPECT_EQ(std::string(kPanelControls[0].text),
            std::string("Quillmark Orbelune version ") + ORBELUNE_VERSION);
}

TEST_F(ProgramResources, ManifestAsksForCommonControls6PerMonitorScalingAndNoElevation) {
  // Resource 1 of type 24 (RT_MANIFEST) is what the loader reads at process start.
  HRSRC found = FindResourceA(module_, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  ASSERT_NE(found, nullptr);
  const char* data = static_cast<const char*>(LockResource(LoadResource(module_, found)));
  // The resource is raw bytes with no promised terminator, so its length has to come from
  // SizeofResource.
  const std::string manifest(data, SizeofResource(module_, found));
  const char* required[] = {
      "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
      "publicKeyToken=\"6595b64144ccf1df\"",
      "WindowsSettings\">true/pm</dpiAware>",
      ">PerMonitorV2, PerMonitor</dpiAwareness>",
      "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
  };
  std::string flat;  // attributes may be wrapped over lines
  for (char c : manifest) {
    // Line breaks turn into spaces before the run check, so a wrapped and indented "a\r\n  b" is
    // searched as "a b". Tabs are kept as they are.
    if (c == '\n' || c == '\r') c = ' ';
    if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
    flat += c;
  }
  for (const char* text : required) EXPECT_NE(flat.find(text), std::string::npos) << text;
  EXPECT_EQ(flat.find("requireAdministrator"), std::string::npos);
}

TEST_F(ProgramResources, IconComesInTheSizesOfEveryScale) {
  // 16 to 32 for 100 % to 200 % small icons, 32 to 64 for large ones, 256
  // for Explorer's big views.
  for (int size : {16, 24, 32, 48, 64, 256}) {
    SCOPED_TRACE(size);
    HRSRC group = FindResourceA(module_, MAKEINTRESOURCEA(ORBELUNE_ICON_ID),
                                MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    auto* directory = static_cast<BYTE*>(LockResource(LoadResource(module_, group)));
    // The group holds only a directory of images. The lookup returns the id of the best fitting
    // entry, or zero on failure, and that id names the separate resource with the pixels.
    const int id = LookupIconIdFromDirectoryEx(directory, TRUE, size, size, LR_DEFAULTCOLOR);
    ASSERT_NE(id, 0);
    HRSRC image = FindResourceA(module_, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(3));  // RT_ICON
    ASSERT_NE(image, nullptr);
    HICON icon = CreateIconFromResourceEx(
        static_cast<BYTE*>(LockResource(LoadResource(module_, image))),
        SizeofResource(module_, image), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    // Zeroed first, so a failed GetObjectA leaves a width of 0 and the check below fails.
    BITMAP bitmap{};
    GetObjectA(info.hbmColor, sizeof(bitmap), &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);  // an exact image, not a stretched one
    // GetIconInfo creates copies of both bitmaps, which DestroyIcon does not release.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

}  // namespace
}  // namespace orbelune::test
