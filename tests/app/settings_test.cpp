// Loading, validating and saving the settings.
#include "app_rig.h"

namespace orbelune::test {
namespace {

using Value = SimSettings::Value;

TEST(LoadSettings, FirstStartCreatesTheKeyAndWritesNothingUntilAChange) {
  AppRig rig;
  TFormVRAM& form = rig.Make();
  form.LoadSettings();
  EXPECT_TRUE(rig.settings.KeyExists(SettingsRoot::kCurrentUser, kSettingsKey));
  // The defaults exist only in the view at this point, and SettingsChanged records that they still
  // have to be saved.
  EXPECT_EQ(rig.settings.Writes, 0);
  EXPECT_EQ(rig.view.DriveLetter, u"V");
  EXPECT_EQ(rig.view.SpinEditMax, 97);
  EXPECT_FALSE(rig.view.BigBuffer);
  EXPECT_TRUE(form.SettingsChanged);

  form.ButtonMinimizeClick();  // first hide: told once, everything written
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>{kTrayMessage});
  EXPECT_EQ(
      rig.settings.CurrentUser[kSettingsKey],
      (SimSettings::Key{
          {"ToldAboutTray0", 1}, {"BigBuffer", 0}, {"MAXVRAM", 97}, {"GPU", 0}, {"Drive", u"V"}}));
}

TEST(LoadSettings, StoredValuesReachTheControlsAndAreWrittenBack) {
  AppRig rig;
  rig.settings.CurrentUser[kSettingsKey] = {
      {"BigBuffer", 1}, {"MAXVRAM", 50}, {"Drive", u"R"}, {"GPU", 1}};
  TFormVRAM& form = rig.Make();
  form.LoadSettings();
  EXPECT_TRUE(rig.view.BigBuffer);
  EXPECT_EQ(rig.view.SpinEditMax, 50);
  EXPECT_EQ(rig.view.DriveLetter, u"R");
  EXPECT_EQ(form.Store.GpuIndex, 1);
  EXPECT_FALSE(form.ToldAboutTray);
  // One write each for BigBuffer, MAXVRAM, GPU and Drive. Unlike a first start, loading stored
  // values saves them at once.
  EXPECT_EQ(rig.settings.Writes, 4);  // saved as validated, still no tray flag
  EXPECT_EQ(rig.settings.Stored("ToldAboutTray0"), std::nullopt);
  EXPECT_FALSE(form.SettingsChanged);
}

TEST(LoadSettings, OddStoredValuesFallBackSafely) {
  struct Case {
    SimSettings::Key stored;
    int32_t spin;
    bool big;
    std::u16string drive;
  };
  // Numbers out of range go to the nearer limit: 5 becomes 20 and 500 becomes 100. Anything else
  // unusable gives the default: BigBuffer 2 reads as false, text where a number belongs gives 97,
  // and an empty drive or the digit 5 gives V.
  const Case cases[] = {
      {{{"MAXVRAM", 5}}, 20, false, u"V"},
      {{{"MAXVRAM", 500}}, 100, false, u"V"},
      {{{"BigBuffer", 2}, {"Drive", u""}}, 97, false, u"V"},
      {{{"BigBuffer", u"1"}, {"MAXVRAM", u"50"}, {"Drive", u"5"}}, 97, false, u"V"},
  };
  for (const Case& c : cases) {
    AppRig rig;
    rig.settings.CurrentUser[kSettingsKey] = c.stored;
    rig.Make().LoadSettings();
    EXPECT_EQ(rig.view.SpinEditMax, c.spin);
    EXPECT_EQ(rig.view.BigBuffer, c.big);
    EXPECT_EQ(rig.view.DriveLetter, c.drive);
  }
}

TEST(EditDriveLetterEditingDone, SearchesForwardThenWrapsToTheFirstFreeLetter) {
  struct Case {
    std::u16string stored;
    std::string taken;
    std::u16string shown;
  };
  // With C, E and F taken, E moves on to G. With A, C, Y and Z taken, Y fails, Z fails, the search
  // wraps to A, fails again and ends at B. When every letter is taken the stored one stays. Of
  // "rx" only the first character counts, in upper case.
  const Case cases[] = {
      {u"d", "C", u"D"},    {u"E", "CEF", u"G"},
      {u"Y", "ACYZ", u"B"}, {u"Z", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", u"Z"},
      {u"rx", "", u"R"},
  };
  for (const Case& c : cases) {
    AppRig rig;
    for (char letter : c.taken) rig.drives.Taken.insert(letter);
    rig.settings.CurrentUser[kSettingsKey] = {{"Drive", c.stored}};
    rig.Make().LoadSettings();
    EXPECT_EQ(rig.view.DriveLetter, c.shown);
    // The letter that was found is saved too, not just shown.
    EXPECT_EQ(rig.settings.Stored("Drive"), Value(c.shown));
  }
}

TEST(EditDriveLetterEditingDone, WhileMountedKeepsTheLetterInUseOrNotesTheChange) {
  AppRig rig;
  TFormVRAM& form = rig.Started();
  ASSERT_TRUE(form.Binding.DriveMounted);  // on V:
  // The program's own mount makes V look taken. Typing v must still be recognised as the letter in
  // use, or the search would move on to another one.
  rig.drives.Taken.insert('V');
  const int writes = rig.settings.Writes;

  rig.view.DriveLetter = u"v";
  form.EditDriveLetterEditingDone();
  EXPECT_EQ(rig.view.DriveLetter, u"V");
  EXPECT_EQ(rig.view.DriveLetterNote, "");
  EXPECT_EQ(rig.settings.Writes, writes);

  rig.view.DriveLetter = u"W";
  form.EditDriveLetterEditingDone();
  EXPECT_EQ(rig.view.DriveLetter, u"W");
  // W is free and is saved at once, but the mounted drive stays on V, hence the note.
  EXPECT_EQ(rig.view.DriveLetterNote, kRemountNote);
  EXPECT_EQ(rig.settings.Stored("Drive"), Value(u"W"));

  // The next mount uses the new letter and clears the note.
  rig.view.MountPoint = u"W:\\";
  // The first toggle unmounts V and the second mounts again, which is when the new letter takes
  // effect.
  form.ToggleMount();
  form.ToggleMount();
  EXPECT_EQ(rig.view.Events.back(), "DokanCreateFileSystem W:\\");
  EXPECT_EQ(rig.view.DriveLetterNote, "");
}

TEST(RestartSettings, EveryChangeSavesAndSaysARestartIsNeeded) {
  AppRig rig;
  TFormVRAM& form = rig.Started();
  // Called before the box is changed, and it still gives a message. A click is announced each
  // time, whereas the spin edit below speaks only when its value differs from the last one.
  form.CheckBoxBigBufferClick();
  rig.view.BigBuffer = true;
  form.CheckBoxBigBufferClick();
  EXPECT_EQ(rig.view.Messages.size(), 2u);
  EXPECT_EQ(rig.settings.Stored("BigBuffer"), Value(1));
  EXPECT_EQ(form.Store.SlotCount, 4);  // until the next start

  rig.view.SpinEditMax = 80;
  form.SpinEditMaxEditingDone();
  rig.view.SpinEditMax = 97;
  form.SpinEditMaxEditingDone();
  form.SpinEditMaxEditingDone();  // unchanged: nothing
  // Two messages come from the check box, one from 80 and one from 97; the repeated 97 adds none.
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>(4, kRestartMessage));
  EXPECT_EQ(rig.settings.Stored("MAXVRAM"), Value(97));

  rig.view.GpuItemIndex = 2;
  form.ComboBoxGPUEditingDone();
  EXPECT_EQ(rig.settings.Stored("GPU"), Value(2));
  EXPECT_EQ(rig.view.Messages.size(), 5u);
}

// Loading alone does not show the panel, so the restart message is held back. The click still
// saves: a first start writes nothing by itself, so the stored 0 can come only from it.
TEST(RestartSettings, BeforeThePanelIsShownNothingIsSaid) {
  AppRig rig;
  TFormVRAM& form = rig.Make();
  form.LoadSettings();
  form.CheckBoxBigBufferClick();
  EXPECT_TRUE(rig.view.Messages.empty());
  EXPECT_EQ(rig.settings.Stored("BigBuffer"), Value(0));
}

TEST(LoadSettings, HelpFileLiesBesideTheProgram) {
  struct Case {
    std::u16string path;
    bool machineKey;
    std::u16string help;
  };
  // This path has 276 units: 3 for the drive, 260 for the directory, 1 for the backslash and 12
  // for the file name.
  const std::u16string longPath = u"C:\\" + std::u16string(260, u'x') + u"\\orbelune.exe";
  // The directory of the program's own path wins even when the machine key is present. A bare file
  // name has an empty directory, which leaves just the backslash. For the overlong path
  // PathQLKVRAM is used, and without that key the current directory.
  const Case cases[] = {
      {u"C:\\Tools\\Orbelune\\orbelune.exe", true, u"C:\\Tools\\Orbelune\\readme.txt"},
      {u"orbelune.exe", false, u"\\readme.txt"},
      {longPath, true, u"D:\\Orbelune\\readme.txt"},
      {longPath, false, u".\\readme.txt"},
  };
  for (const Case& c : cases) {
    AppRig rig;
    rig.path.Path = c.path;
    if (c.machineKey) rig.settings.LocalMachine[kSettingsKey] = {{"PathQLKVRAM", u"D:\\Orbelune"}};
    TFormVRAM& form = rig.Make();
    form.LoadSettings();
    EXPECT_EQ(form.HelpFilePath, c.help);
    form.ButtonHelpClick();
    EXPECT_EQ(rig.view.OpenedDocuments, std::vector<std::u16string>{c.help});
  }
}

}  // namespace
}  // namespace orbelune::test
