// The commands a second copy sends, carried out on the program object.
#include "app/control_commands.h"
#include "app_rig.h"

namespace orbelune::test {
namespace {

// Runs control commands against a started program on simulated seams and checks what the sender
// gets back: an exit status and a text. Ask dereferences the rig's form, so Started must come
// before it. From there a command acts on the form, its store, tree and drive binding, and the
// tests read the effects in the fake driver, the settings and the view. Exit status 0 means done,
// 1 that the command was understood but refused or failed, and 2 that it was malformed.
ControlAnswer Ask(AppRig& rig, const std::string& command) {
  // The device name and mount point are plain arguments, so the answers repeat these two strings
  // whatever the simulated device and driver hold.
  return RunControlCommand(*rig.form, rig.view, command, "Sim GPU", "/mnt/o");
}

TEST(RunControlCommand, StatusMountAndUnmount) {
  AppRig rig(9);
  rig.Started();
  ControlAnswer a = Ask(rig, "status");
  EXPECT_EQ(a.ExitStatus, 0);
  // Nine device buffers give a store of 9 + 3 = 12 chunks; at 32 MiB each that is the 384Mb shown,
  // and the buffers alone make 9 * 32 = 288 MiB.
  EXPECT_EQ(a.Text,
            " Free: 384Mb of: 384Mb total - Fragmentation: 0 - GPU load: 0.00\n"
            "device: Sim GPU\nmounted at /mnt/o\n"
            "host memory: resident size unknown; file blocks 0 MiB, cache slots 128 MiB (128 MiB "
            "resident)\ndevice memory: 288 MiB in buffers\n");

  EXPECT_EQ(Ask(rig, "mount").Text, "mounted at /mnt/o\n");  // already: no toggle
  // The one mount is that of the program's start; a toggle would have unmounted the drive here.
  EXPECT_EQ(rig.driver.mounts, 1);
  EXPECT_EQ(Ask(rig, "unmount").Text, "not mounted\n");
  // Unmounting a drive that is not mounted counts as success, so scripts can repeat the command.
  EXPECT_EQ(Ask(rig, "unmount").ExitStatus, 0);
  rig.driver.mountResult = DOKAN_MOUNT_POINT_ERROR;
  a = Ask(rig, "mount");
  EXPECT_EQ(a.ExitStatus, 1);
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>{"Mount point error"});
}

// Resident memory less the cache slots, and less the written pages of the
// device buffers only where the device keeps them in host memory (never more
// than the buffers hold).
TEST(RunControlCommand, StatusGivesHostMemoryApartFromDeviceMemory) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    bool shared;
    uint64_t written;
    // Only the end of the status text is compared. With 128 MiB of slots, the rows give 500 - 128
    // = 372, 500 - 128 - 40 = 332, and 500 - 128 - 288 = 84, where 400 written is cut to the 288
    // the buffers hold.
    const char* tail;
  } cases[] = {
      {false, 40 * kMiB,
       "host memory: 500 MiB resident, 372 MiB of it outside device buffers and cache slots; "
       "file blocks 3 MiB, cache slots 128 MiB (128 MiB resident)\n"
       "device memory: 288 MiB in buffers\n"},
      {true, 40 * kMiB,
       "host memory: 500 MiB resident, 332 MiB of it outside device buffers and cache slots; "
       "file blocks 3 MiB, cache slots 128 MiB (128 MiB resident)\n"
       "device memory: 288 MiB in buffers, kept in host memory by this device (40 MiB "
       "resident)\n"},
      {true, 400 * kMiB,
       "host memory: 500 MiB resident, 84 MiB of it outside device buffers and cache slots; "
       "file blocks 3 MiB, cache slots 128 MiB (128 MiB resident)\n"
       "device memory: 288 MiB in buffers, kept in host memory by this device (288 MiB "
       "resident)\n"},
  };
  for (const Case& c : cases) {
    AppRig rig(9);
    // Set before Started, which builds the form from these options; the store's flag below can
    // only be set afterwards, once the form exists.
    rig.options.DeviceWrittenBytes = [&c] { return c.written; };
    rig.Started();
    rig.form->Store.DeviceSharesHostMemory = c.shared;
    rig.os.Resident = 500 * kMiB;
    // This file is never passed to MigrateOnClose, so its 3 MiB stay in host memory and show up as
    // file blocks.
    auto* file = new tfileitem;
    file->Name = file->UpperName = u"F";
    FileTree::AppendChild(&rig.form->Tree.RootItem, file);
    ASSERT_EQ(rig.form->Tree.ResizeContent(file, 3 * kMiB, ChunkSize), STATUS_SUCCESS);
    const std::string text = Ask(rig, "status").Text;
    const std::string tail = c.tail;
    // Without this check a shorter text would make the subtraction below wrap around, and substr
    // would throw instead of failing the test.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

TEST(RunControlCommand, StatusForScriptsGivesHostMemoryApartFromDeviceMemory) {
  constexpr uint64_t kMiB = 1 << 20;
  AppRig rig(9);
  rig.options.DeviceWrittenBytes = [] { return 40 * kMiB; };
  rig.Started();
  std::string json = Ask(rig, "status --json").Text;
  // The rig starts with no resident size, and the figure derived from it is then null too, not
  // zero.
  EXPECT_NE(json.find("\"host_resident_bytes\":null,\"host_outside_device_and_slots_bytes\":null"),
            std::string::npos)
      << json;
  rig.form->Store.DeviceSharesHostMemory = true;
  rig.os.Resident = 500 * kMiB;
  json = Ask(rig, "status --json").Text;
  // The same sum as in the text status, in bytes: 348127232 is 332 MiB, that is 500 less 128 of
  // slots and 40 written on the device.
  EXPECT_NE(json.find("\"store_error\":null,\"host_resident_bytes\":524288000,"
                      "\"host_outside_device_and_slots_bytes\":348127232,\"file_block_bytes\":0,"
                      "\"cache_slot_bytes\":134217728,\"cache_slot_resident_bytes\":134217728,"
                      "\"device_buffer_bytes\":301989888,\"device_in_host_memory\":true,"
                      "\"device_resident_bytes\":41943040}\n"),
            std::string::npos)
      << json;
}

TEST(RunControlCommand, StatusForScriptsAndAfterAnUnmountFromOutside) {
  AppRig rig(9);
  rig.Started();
  // The load is the access count divided by 100: 1205 shows as 12.05.
  rig.form->Store.AccessCount = 1205;
  // The whole line is compared, so renaming, adding or reordering a key fails here.
  EXPECT_EQ(Ask(rig, "status --json").Text,
            "{\"running\":true,\"free_bytes\":402653184,\"total_bytes\":402653184,"
            "\"fragmentation\":0,\"gpu_load\":12.05,\"device\":\"Sim GPU\","
            "\"mount_point\":\"/mnt/o\",\"driver_loaded\":true,\"mounted\":true,"
            "\"unmounted_from_outside\":false,\"device_lost\":false,\"device_loss\":null,"
            "\"lost_files\":[],\"rolled_back_files\":[],\"store_error\":null,"
            "\"host_resident_bytes\":null,\"host_outside_device_and_slots_bytes\":null,"
            "\"file_block_bytes\":0,\"cache_slot_bytes\":134217728,"
            "\"cache_slot_resident_bytes\":134217728,\"device_buffer_bytes\":301989888,"
            "\"device_in_host_memory\":false,\"device_resident_bytes\":0}\n");

  rig.driver.running = false;
  // The driver now answers that the file system is not running, and this call is what makes the
  // binding take note; the status then tells this apart from an unmount by command.
  ASSERT_TRUE(rig.form->Binding.NoticeOutsideUnmount());
  EXPECT_NE(Ask(rig, "status").Text.find("not mounted: unmounted from outside; the files are kept"),
            std::string::npos);
  rig.form->WndProc(WM_APP, kReportFetchFailed, -5);
  // A quote, a backslash and a newline in the device name must be escaped, or the JSON would not
  // parse.
  const std::string json =
      RunControlCommand(*rig.form, rig.view, "status --json", "a \"b\"\\\n", "/m").Text;
  for (const char* part :
       {"\"device\":\"a \\\"b\\\"\\\\\\u000a\"", "\"mounted\":false",
        "\"unmounted_from_outside\":true", "\"store_error\":\"Error read vram: -5\""})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;

  EXPECT_EQ(Ask(rig, "mount").Text, "mounted at /mnt/o\n");
  // A new mount clears the mark, so later answers no longer speak of the outside unmount.
  EXPECT_FALSE(rig.form->Binding.UnmountedFromOutside);
}

TEST(RunControlCommand, DefragAndStopConfirmThemselves) {
  AppRig rig;
  rig.Started();
  rig.AddStoreFile(u"a", 1 << 20);
  tfileitem* b = rig.AddStoreFile(u"b", 1 << 20);
  rig.AddStoreFile(u"c", 1 << 20);
  // Nothing holds b open, so unlinking it frees its storage and leaves a gap for the
  // defragmentation to close.
  rig.form->Tree.UnlinkItem(b);
  ControlAnswer a = Ask(rig, "defrag");
  EXPECT_NE(a.Text.find("Fragmentation: 0 "), std::string::npos);
  EXPECT_TRUE(rig.form->Binding.DriveMounted);

  a = Ask(rig, "stop");  // files present: the warning is answered by the view
  EXPECT_EQ(a.Text, "stopping\n");
  // The count covers both commands, as nothing empties the dialog list between them.
  EXPECT_EQ(rig.view.Dialogs.size(), 2u);
  EXPECT_EQ(rig.view.QuitCode, 0);
}

// Defragmenting unmounts the drive, and every handle open on it fails: with
// files open (also one deleted while open) it is refused unless forced.
TEST(RunControlCommand, DefragWithOpenFilesWaitsForForce) {
  AppRig rig;
  rig.Started();
  tfileitem* a = rig.AddStoreFile(u"a", 1 << 20);
  tfileitem* hole = rig.AddStoreFile(u"hole", 1 << 20);
  tfileitem* b = rig.AddStoreFile(u"b", 1 << 20);
  rig.AddStoreFile(u"z", 1 << 20);
  FileTree& tree = rig.form->Tree;
  tree.UnlinkItem(hole);
  tree.AcquireHandle(a);
  // A second handle on the same file: three handles are open in all, but the answer must count two
  // files.
  tree.AcquireHandle(a);
  tree.AcquireHandle(b);
  // Unlinked with a handle still open, b keeps its storage and still counts as open until the
  // release below.
  tree.UnlinkItem(b);
  ControlAnswer answer = Ask(rig, "defrag");
  EXPECT_EQ(answer.ExitStatus, 1);
  EXPECT_NE(answer.Text.find("2 files are open"), std::string::npos) << answer.Text;
  EXPECT_NE(answer.Text.find("orbelune defrag --force"), std::string::npos) << answer.Text;
  EXPECT_EQ(rig.driver.mounts, 1) << "not unmounted";
  // The gap left by the unlinked file is still there beside the free rest of the store, so nothing
  // was moved.
  EXPECT_GE(rig.form->Store.FreeExtentCount(), 2);

  tree.ReleaseHandle(b);
  answer = Ask(rig, "defrag");
  EXPECT_EQ(answer.ExitStatus, 1);
  EXPECT_NE(answer.Text.find("1 file is open"), std::string::npos) << answer.Text;
  // Both handles on a are still open here; force goes ahead in spite of them.
  answer = Ask(rig, "defrag --force");
  EXPECT_EQ(answer.ExitStatus, 0) << answer.Text;
  EXPECT_NE(answer.Text.find("Fragmentation: 0 "), std::string::npos) << answer.Text;
  EXPECT_TRUE(rig.form->Binding.DriveMounted);
  EXPECT_EQ(Ask(rig, "defrag --now").ExitStatus, 2);
}

TEST(RunControlCommand, SettingsAndBadInput) {
  AppRig rig;
  rig.Started();
  EXPECT_EQ(Ask(rig, "set max-vram 60").ExitStatus, 0);
  EXPECT_EQ(rig.settings.Stored("MAXVRAM"), SimSettings::Value(60));
  EXPECT_EQ(Ask(rig, "set big-buffer on").ExitStatus, 0);
  EXPECT_EQ(rig.settings.Stored("BigBuffer"), SimSettings::Value(1));
  // One restart notice for each of the two accepted settings.
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>(2, kRestartMessage));
  for (const char* bad : {"set max-vram 5", "set max-vram x", "set big-buffer maybe", "", "fly"})
    EXPECT_EQ(Ask(rig, bad).ExitStatus, 2) << bad;
  // The refused values, 5 among them, left the stored 60 as it was.
  EXPECT_EQ(rig.settings.Stored("MAXVRAM"), SimSettings::Value(60));
}

}  // namespace
}  // namespace orbelune::test
