// The commands a second copy sends, carried out on the program object.
#include "app/control_commands.h"
#include "app_rig.h"

namespace orbelune::test {
namespace {

ControlAnswer Ask(AppRig& rig, const std::string& command) {
  return RunControlCommand(*rig.form, rig.view, command, "Sim GPU", "/mnt/o");
}

TEST(RunControlCommand, StatusMountAndUnmount) {
  AppRig rig(9);
  rig.Started();
  ControlAnswer a = Ask(rig, "status");
  EXPECT_EQ(a.ExitStatus, 0);
  EXPECT_EQ(a.Text,
            " Free: 384Mb of: 384Mb total - Fragmentation: 0 - GPU load: 0.00\n"
            "device: Sim GPU\nmounted at /mnt/o\n");

  EXPECT_EQ(Ask(rig, "mount").Text, "mounted at /mnt/o\n");  // already: no toggle
  EXPECT_EQ(rig.driver.mounts, 1);
  EXPECT_EQ(Ask(rig, "unmount").Text, "not mounted\n");
  EXPECT_EQ(Ask(rig, "unmount").ExitStatus, 0);
  rig.driver.mountResult = DOKAN_MOUNT_POINT_ERROR;
  a = Ask(rig, "mount");
  EXPECT_EQ(a.ExitStatus, 1);
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>{"Mount point error"});
}

TEST(RunControlCommand, StatusForScriptsAndAfterAnUnmountFromOutside) {
  AppRig rig(9);
  rig.Started();
  rig.form->Store.AccessCount = 1205;
  EXPECT_EQ(Ask(rig, "status --json").Text,
            "{\"running\":true,\"free_bytes\":402653184,\"total_bytes\":402653184,"
            "\"fragmentation\":0,\"gpu_load\":12.05,\"device\":\"Sim GPU\","
            "\"mount_point\":\"/mnt/o\",\"driver_loaded\":true,\"mounted\":true,"
            "\"unmounted_from_outside\":false,\"store_error\":null}\n");

  rig.driver.running = false;
  ASSERT_TRUE(rig.form->Binding.NoticeOutsideUnmount());
  EXPECT_NE(Ask(rig, "status").Text.find("not mounted: unmounted from outside; the files are kept"),
            std::string::npos);
  rig.form->WndProc(WM_APP, kReportFetchFailed, -5);
  const std::string json =
      RunControlCommand(*rig.form, rig.view, "status --json", "a \"b\"\\\n", "/m").Text;
  for (const char* part :
       {"\"device\":\"a \\\"b\\\"\\\\\\u000a\"", "\"mounted\":false",
        "\"unmounted_from_outside\":true", "\"store_error\":\"Error read vram: -5\""})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;

  EXPECT_EQ(Ask(rig, "mount").Text, "mounted at /mnt/o\n");
  EXPECT_FALSE(rig.form->Binding.UnmountedFromOutside);
}

TEST(RunControlCommand, DefragAndStopConfirmThemselves) {
  AppRig rig;
  rig.Started();
  rig.AddStoreFile(u"a", 1 << 20);
  tfileitem* b = rig.AddStoreFile(u"b", 1 << 20);
  rig.AddStoreFile(u"c", 1 << 20);
  rig.form->Tree.UnlinkItem(b);
  ControlAnswer a = Ask(rig, "defrag");
  EXPECT_NE(a.Text.find("Fragmentation: 0 "), std::string::npos);
  EXPECT_TRUE(rig.form->Binding.DriveMounted);

  a = Ask(rig, "stop");  // files present: the warning is answered by the view
  EXPECT_EQ(a.Text, "stopping\n");
  EXPECT_EQ(rig.view.Dialogs.size(), 2u);
  EXPECT_EQ(rig.view.QuitCode, 0);
}

TEST(RunControlCommand, SettingsAndBadInput) {
  AppRig rig;
  rig.Started();
  EXPECT_EQ(Ask(rig, "set max-vram 60").ExitStatus, 0);
  EXPECT_EQ(rig.settings.Stored("MAXVRAM"), SimSettings::Value(60));
  EXPECT_EQ(Ask(rig, "set big-buffer on").ExitStatus, 0);
  EXPECT_EQ(rig.settings.Stored("BigBuffer"), SimSettings::Value(1));
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>(2, kRestartMessage));
  for (const char* bad : {"set max-vram 5", "set max-vram x", "set big-buffer maybe", "", "fly"})
    EXPECT_EQ(Ask(rig, bad).ExitStatus, 2) << bad;
  EXPECT_EQ(rig.settings.Stored("MAXVRAM"), SimSettings::Value(60));
}

}  // namespace
}  // namespace orbelune::test
