// The program with a device that goes away: files in host memory keep
// working, files on the device answer an error, the status says why, and
// the device is made again with the lost files named.
#include <functional>

#include "app/control_commands.h"
#include "app_rig.h"
#include "platform/sim/sim_files.h"

namespace orbelune::test {
namespace {

TEST(DeviceLoss, FilesDegradeStatusTellsAndTheDeviceComesBack) {
  struct Case {
    const char* name;
    std::function<void(AppRig&)> lose;  // and whatever notices it
  };
  const Case cases[] = {
      {"lost under a read",
       [](AppRig& r) {
         r.sim.LoseDevice(kClDeviceNotAvailable);
         uint8_t byte;
         EXPECT_EQ(r.form->Tree.ReadContent(r.form->Tree.RootItem.Children[1], 0, &byte, 1),
                   STATUS_IO_DEVICE_ERROR);
       }},
      {"lost during a save",
       [](AppRig& r) {
         r.sim.LoseDevice(kClInvalidContext);
         std::string report;
         EXPECT_FALSE(r.form->SaveImage("/saved.img", &report));
         EXPECT_FALSE(r.options.ImageFiles->Exists("/saved.img")) << "no image of wrong bytes";
       }},
      {"contents gone, found by the minute's check",
       [](AppRig& r) {
         r.sim.LoseContents();
         r.form->RefreshStatus();  // schedules the first check
         r.os.Advance(60000);
         r.form->RefreshStatus();
       }},
      {"contents gone over a sleep",
       [](AppRig& r) {
         // The commands the system's sleep hook sends.
         EXPECT_EQ(RunControlCommand(*r.form, r.view, "sleep", "", "").ExitStatus, 0);
         r.sim.LoseContents();
         EXPECT_EQ(RunControlCommand(*r.form, r.view, "wake", "", "").ExitStatus, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFiles files;
    AppRig rig(3);  // six chunks: four in cache slots, two on the device
    rig.options.ImageFiles = &files;
    TFormVRAM& f = rig.Started();
    // Bytes outside the tree hold the slots' chunks, so the file lands on the device.
    uint64_t taken = 0;
    ASSERT_EQ(f.Store.PlaceExtent(4 * ChunkSize, nullptr, 0, &taken), STATUS_SUCCESS);
    tfileitem* small = new tfileitem;
    small->Name = small->UpperName = u"A";
    FileTree::AppendChild(&f.Tree.RootItem, small);
    ASSERT_EQ(f.Tree.ResizeContent(small, 4, ChunkSize), STATUS_SUCCESS);
    FileTree::SetSize(small, 4);
    ASSERT_EQ(f.Tree.WriteContent(small, 0, "host", 4), STATUS_SUCCESS);
    tfileitem* big = rig.AddStoreFile(u"b", 1 << 20);
    ASSERT_EQ(big->Data, 4 * ChunkSize);

    c.lose(rig);
    f.RefreshStatus();
    EXPECT_TRUE(f.Store.DeviceIsLost());
    EXPECT_NE(rig.view.StatusText.find("Device lost: "), std::string::npos) << rig.view.StatusText;
    const std::string json = RunControlCommand(f, rig.view, "status --json", "", "").Text;
    EXPECT_NE(json.find("\"device_lost\":true,\"device_loss\":\""), std::string::npos) << json;
    char got[4] = {};
    EXPECT_EQ(f.Tree.ReadContent(small, 0, got, 4), STATUS_SUCCESS);
    EXPECT_EQ(std::string(got, 4), "host");
    EXPECT_EQ(f.Tree.ReadContent(big, 0, got, 4), STATUS_IO_DEVICE_ERROR);

    // Tries back off while the device stays away, and succeed once it is back.
    if (rig.sim.DeviceLost()) {
      rig.os.Advance(1000);
      f.RefreshStatus();
      EXPECT_TRUE(f.Store.DeviceIsLost());
      rig.sim.RestoreDevice();
      rig.os.Advance(1000);
      f.RefreshStatus();
      EXPECT_TRUE(f.Store.DeviceIsLost()) << "retried before its wait of two seconds";
    }
    rig.os.Advance(1000);
    f.RefreshStatus();
    ASSERT_FALSE(f.Store.DeviceIsLost());
    EXPECT_EQ(f.LostFiles, std::vector<std::string>{"/b"});
    EXPECT_NE(rig.view.StatusText.find("files lost: /b"), std::string::npos) << rig.view.StatusText;
    EXPECT_NE(RunControlCommand(f, rig.view, "status --json", "", "")
                  .Text.find("\"device_lost\":false,\"device_loss\":null,\"lost_files\":[\"/b\"]"),
              std::string::npos);
    EXPECT_EQ(f.Tree.ReadContent(big, 0, got, 4), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(f.Tree.ReadContent(small, 0, got, 4), STATUS_SUCCESS);
    // New files use the device again.
    tfileitem* fresh = rig.AddStoreFile(u"c", 1 << 20);
    EXPECT_EQ(f.Tree.ReadContent(fresh, 0, got, 4), STATUS_SUCCESS);
    EXPECT_EQ(got[0], 'c');
  }
}

// The panel's window hears of sleep and wake from the system itself.
TEST(DeviceLoss, PowerMessagesCheckTheDeviceOnWake) {
  AppRig rig(3);
  TFormVRAM& f = rig.Started();
  EXPECT_FALSE(f.WndProc(kWmPowerBroadcast, kPbtApmSuspend, 0));
  rig.sim.LoseContents();
  EXPECT_FALSE(f.WndProc(kWmPowerBroadcast, kPbtApmResumeAutomatic, 0));
  EXPECT_TRUE(f.Store.DeviceIsLost());
  rig.os.Advance(1000);
  f.RefreshStatus();
  EXPECT_FALSE(f.Store.DeviceIsLost());
  EXPECT_EQ(rig.sim.LiveBuffers(), 4u);  // three chunk buffers and the canary
  EXPECT_EQ(f.Store.CheckDevice(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace orbelune::test
