// Settings on the system's registry: the program's own key under the current
// user, the read-only machine value, values of unexpected types.
#include "tests/win32/win_rig.h"

namespace orbelune::test {
namespace {

class RegistrySettings : public ::testing::Test {
 protected:
  void SetUp() override { RawDeleteKeys(); }
  void TearDown() override { RawDeleteKeys(); }

  Win32Registry registry;
  NoLibrary no_library;
  WinRig rig{registry, no_library};
};

TEST_F(RegistrySettings, FirstStartCreatesTheKeyAndWritesAllValuesAtTheFirstHide) {
  TFormVRAM& form = rig.Make();
  ASSERT_TRUE(form.FormCreate());
  EXPECT_TRUE(RawKeyExists(false));
  for (const char* name : {"ToldAboutTray0", "BigBuffer", "MAXVRAM", "GPU", "Drive"}) {
    EXPECT_FALSE(RawRead(name)) << name << " written before any change";
  }
  EXPECT_EQ(rig.view.DriveLetter, u"V");
  EXPECT_EQ(rig.view.SpinEditMax, 97);
  EXPECT_FALSE(rig.view.BigBuffer);

  form.FormShow();
  form.ButtonMinimizeClick();  // the first hide tells the user once and saves
  EXPECT_EQ(RawRead("ToldAboutTray0"), RawValue::Number(1));
  EXPECT_EQ(RawRead("BigBuffer"), RawValue::Number(0));
  EXPECT_EQ(RawRead("MAXVRAM"), RawValue::Number(97));
  EXPECT_EQ(RawRead("GPU"), RawValue::Number(0));
  EXPECT_EQ(RawRead("Drive"), RawValue::Text(u"V"));
  form.ButtonExitClick();
  form.FormDestroy();
}

TEST_F(RegistrySettings, StoredValuesReachThePanelAndAreWrittenBackValidated) {
  RawWrite(false, "BigBuffer", RawValue::Number(1));
  RawWrite(false, "MAXVRAM", RawValue::Number(50));
  RawWrite(false, "Drive", RawValue::Text(u"r"));
  RawWrite(false, "GPU", RawValue::Number(1));
  rig.drives.Taken = {'R'};
  TFormVRAM& form = rig.Make();
  ASSERT_TRUE(form.FormCreate());
  EXPECT_TRUE(rig.view.BigBuffer);
  EXPECT_EQ(rig.view.SpinEditMax, 50);
  EXPECT_EQ(rig.view.DriveLetter, u"S");
  // Written back at load, before the GPU discovery chose its index.
  EXPECT_EQ(RawRead("Drive"), RawValue::Text(u"S"));
  EXPECT_EQ(RawRead("GPU"), RawValue::Number(1));
  EXPECT_EQ(RawRead("MAXVRAM"), RawValue::Number(50));
  EXPECT_EQ(RawRead("BigBuffer"), RawValue::Number(1));
  EXPECT_FALSE(RawRead("ToldAboutTray0"));
  form.ButtonExitClick();
  form.FormDestroy();
}

TEST_F(RegistrySettings, ValuesOfAnotherTypeCountAsMissing) {
  RawWrite(false, "BigBuffer", RawValue::Text(u"1"));
  RawWrite(false, "MAXVRAM", RawValue::Text(u"50"));
  RawWrite(false, "Drive", RawValue::Number(82));
  RawWrite(false, "ToldAboutTray0", RawValue::Number(2));  // only 1 counts as true
  TFormVRAM& form = rig.Make();
  ASSERT_TRUE(form.FormCreate());
  EXPECT_FALSE(rig.view.BigBuffer);
  EXPECT_EQ(rig.view.SpinEditMax, 97);
  EXPECT_EQ(rig.view.DriveLetter, u"V");
  EXPECT_FALSE(form.ToldAboutTray);
  // The save at load puts the table's types back.
  EXPECT_EQ(RawRead("MAXVRAM"), RawValue::Number(97));
  EXPECT_EQ(RawRead("Drive"), RawValue::Text(u"V"));
  form.ButtonExitClick();
  form.FormDestroy();
}

TEST_F(RegistrySettings, HelpFileBesideTheProgramOrWhereTheMachineKeySays) {
  RawWrite(true, "PathQLKVRAM", RawValue::Text(u"D:\\Tools\\Orbelune"));
  {
    // A program path too long for the buffer: the machine's value stands in.
    rig.path.Path = u"C:\\" + std::u16string(300, u'x') + u"\\orbelune.exe";
    TFormVRAM& form = rig.Make();
    ASSERT_TRUE(form.FormCreate());
    EXPECT_EQ(form.HelpFilePath, u"D:\\Tools\\Orbelune\\readme.txt");
    form.ButtonExitClick();
    form.FormDestroy();
  }
  // The real path of this test program: its own directory.
  Win32ProgramPath real_path;
  char16_t buffer[255];
  const uint32_t n = real_path.ModuleFileName(buffer, 255);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, 255u);
  std::u16string own(buffer, n);
  own.resize(own.rfind(u'\\'));
  EXPECT_TRUE(own.ends_with(u"win32")) << std::string(own.begin(), own.end());
}

}  // namespace
}  // namespace orbelune::test
