// Window messages, hide and show, the status refresh and the defragment
// button as the panel drives them.
#include "app_rig.h"

namespace orbelune::test {
namespace {

// The second argument picks the text and the third is the error number put into it: 6 is a write,
// 7 a read. Other values, such as 1, are still accepted as handled but keep the last error. A
// message outside the panel's own range returns false, which leaves it to the caller.
TEST(WndProc, StoreReportsBecomeTheErrorText) {
  AppRig rig;
  TFormVRAM& form = rig.Started();
  EXPECT_TRUE(form.WndProc(WM_APP, 6, -5));
  EXPECT_EQ(form.StoreErrorText, " Error write vram: -5");
  EXPECT_TRUE(form.WndProc(WM_APP, 7, -36));
  EXPECT_EQ(form.StoreErrorText, " Error read vram: -36");
  EXPECT_TRUE(form.WndProc(WM_APP, 1, -1));
  EXPECT_EQ(form.StoreErrorText, " Error read vram: -36");
  EXPECT_FALSE(form.WndProc(0x0010, 0, 0));

  rig.view.Visible = false;  // the error shows in both places, hidden or not
  form.RefreshStatus();
  EXPECT_EQ(rig.view.StatusText, " Error read vram: -36");
  EXPECT_EQ(rig.view.TrayHint, " Error read vram: -36");
}

TEST(WndProc, HideAndShowMessagesWorkTheirControls) {
  AppRig rig;
  TFormVRAM& form = rig.Started();
  EXPECT_TRUE(form.WndProc(WM_APP + 1, 0, 0));
  EXPECT_FALSE(rig.view.Visible);
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>{kTrayMessage});
  EXPECT_EQ(rig.settings.Stored("ToldAboutTray0"), SimSettings::Value(1));

  rig.view.StatusText.clear();
  // The load is the access count divided by 100, so 250 shows as 2.50. The text was cleared above,
  // so finding it proves that showing the panel refreshes the status at once.
  form.Store.AccessCount = 250;
  EXPECT_TRUE(form.WndProc(WM_APP + 2, 0, 0));
  EXPECT_TRUE(rig.view.Visible);
  EXPECT_EQ(rig.view.Events.back(), "front");
  EXPECT_NE(rig.view.StatusText.find("GPU load: 2.50"), std::string::npos);

  // The first hide stored ToldAboutTray0, so hiding again through the button adds no second
  // message.
  form.ButtonMinimizeClick();  // told already
  EXPECT_EQ(rig.view.Messages.size(), 1u);
}

TEST(FormHide, TellsOncePerUserAndNeverDuringShutdown) {
  {
    AppRig rig;
    TFormVRAM& form = rig.Started();
    // Exiting is set by hand to get a hide in the middle of a shutdown. The stored mark must stay
    // unset as well, or the user would never be told after the next start.
    form.Exiting = true;
    form.ButtonMinimizeClick();
    EXPECT_TRUE(rig.view.Messages.empty());
    EXPECT_EQ(rig.settings.Stored("ToldAboutTray0"), std::nullopt);
  }
  AppRig rig;
  rig.settings.CurrentUser[kSettingsKey] = {{"ToldAboutTray0", 1}};  // after a restart
  TFormVRAM& form = rig.Started();
  form.ButtonMinimizeClick();
  EXPECT_TRUE(rig.view.Messages.empty());
}

TEST(RefreshStatus, StatusLineAndHint) {
  // The 384Mb in the texts come from these 12 chunks at 32Mb each.
  AppRig rig(9);  // a store of 12 chunks
  TFormVRAM& form = rig.Started();
  EXPECT_EQ(form.Tree.CoarseNow.load(), rig.os.FileTime);
  // The tree keeps its own copy of the time, and a refresh brings it up to date. Until then
  // CoarseNow would still hold the time of the start.
  rig.os.FileTime += 100000000;
  form.RefreshStatus();
  EXPECT_EQ(form.Tree.CoarseNow.load(), rig.os.FileTime);
  EXPECT_EQ(rig.view.StatusText,
            " Free: 384Mb of: 384Mb total - Fragmentation: 0 - GPU load: 0.00");
  EXPECT_EQ(rig.view.TrayHint, "Free: 384Mb");

  // 3 MiB off 384 gives the 381Mb in the hint. The status line still says 384Mb, because a hidden
  // panel leaves it alone.
  rig.AddStoreFile(u"a", 3 << 20);
  form.Store.AccessCount = 1205;
  rig.view.Visible = false;
  form.RefreshStatus();  // hidden: only the hint changes, the period restarts
  EXPECT_EQ(rig.view.StatusText,
            " Free: 384Mb of: 384Mb total - Fragmentation: 0 - GPU load: 0.00");
  EXPECT_EQ(rig.view.TrayHint, "Free: 381Mb");
  // The count goes back to zero at each refresh, hidden or not, so 1205 accesses from a hidden
  // period do not turn up as load when the panel is shown again.
  EXPECT_EQ(form.Store.AccessCount.load(), 0);

  // A file still in host memory takes its space too.
  auto* open = new tfileitem;
  open->Name = open->UpperName = u"OPEN";
  FileTree::AppendChild(&form.Tree.RootItem, open);
  // Another 2 MiB gives 384 - 3 - 2 = 379Mb. Leaving out content in host memory would promise
  // space that is gone once that file moves to the store.
  ASSERT_EQ(form.Tree.ResizeContent(open, 2 << 20, ChunkSize), STATUS_SUCCESS);
  rig.view.Visible = true;
  form.RefreshStatus();
  EXPECT_EQ(rig.view.StatusText,
            " Free: 379Mb of: 384Mb total - Fragmentation: 0 - GPU load: 0.00");
  EXPECT_EQ(rig.view.TrayHint, "Free: 379Mb");
}

// Store files a, b, c back to back; b is deleted to leave a gap.
struct Fragmented {
  explicit Fragmented(AppRig& rig) : form(rig.Started()) {
    a = rig.AddStoreFile(u"a", 1 << 20);
    tfileitem* b = rig.AddStoreFile(u"b", 1 << 20);
    c = rig.AddStoreFile(u"c", 1 << 20);
    form.Tree.UnlinkItem(b);
    // Two free stretches are left: the 1 MiB gap between a and c, and the rest after c. The tests
    // rely on this to get past the check for a fragmented store.
    EXPECT_EQ(form.Store.FreeExtentCount(), 2);
    // The start and the mount are logged too, so both logs are emptied for tests that compare the
    // whole list of events.
    rig.view.Events.clear();
    rig.view.StatusText.clear();
  }
  TFormVRAM& form;
  tfileitem* a;
  tfileitem* c;
};

TEST(ButtonDefragClick, NotFragmentedSaysSoAndDoesNothingElse) {
  AppRig rig;
  TFormVRAM& form = rig.Started();
  rig.view.StatusText.clear();
  form.ButtonDefragClick();
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>{kNotFragmented});
  EXPECT_TRUE(rig.view.Dialogs.empty());
  EXPECT_EQ(rig.view.StatusText, "");
}

TEST(ButtonDefragClick, CancelLeavesEverythingAsItWas) {
  AppRig rig;
  Fragmented f(rig);
  // Data is where c lies in the store, so an equal value afterwards means that nothing was moved.
  const uint64_t before = f.c->Data;
  rig.view.DialogAnswers = {false};
  f.form.ButtonDefragClick();
  EXPECT_EQ(rig.view.Dialogs,
            std::vector<std::string>{std::string(kDefragCaption) + "|" + kDefragText});
  EXPECT_EQ(f.c->Data, before);
  EXPECT_TRUE(f.form.Binding.DriveMounted);
  EXPECT_EQ(rig.Count("DokanRemoveMountPoint"), 0u);
  EXPECT_EQ(rig.view.StatusText, "");
}

TEST(ButtonDefragClick, UnmountsCompactsMountsAgainAndRefreshes) {
  AppRig rig;
  Fragmented f(rig);
  f.form.ButtonDefragClick();
  EXPECT_EQ(rig.view.Events,
            (std::vector<std::string>{"dialog: Unmount warning", "DokanRemoveMountPoint",
                                      "DokanCloseHandle", "DokanCreateFileSystem V:\\"}));
  // c now begins where a ends, so it slid down into the gap left by b. The move has to happen
  // while the drive is unmounted, as no request may read c while its place changes.
  EXPECT_EQ(f.c->Data, f.a->Data + f.a->Allocated);
  EXPECT_TRUE(f.form.Binding.DriveMounted);
  EXPECT_NE(rig.view.StatusText.find("Fragmentation: 0 "), std::string::npos);
}

TEST(ButtonDefragClick, ARefusedUnmountMovesNothing) {
  AppRig rig;
  Fragmented f(rig);
  const uint64_t before = f.c->Data;
  // The refusal comes before the driver is called, so no unmount is logged. The defragmentation
  // must stop there, with the drive still mounted and both free stretches in place.
  rig.view.UnmountRefusal = "a loop device reads a file on it";
  f.form.ButtonDefragClick();
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>{rig.view.UnmountRefusal});
  EXPECT_EQ(f.c->Data, before);
  EXPECT_EQ(f.form.Store.FreeExtentCount(), 2);
  EXPECT_TRUE(f.form.Binding.DriveMounted);
  EXPECT_EQ(rig.Count("DokanRemoveMountPoint"), 0u);
}

TEST(ButtonDefragClick, UnmountedVolumeCompactsWithoutDialogOrMount) {
  AppRig rig;
  Fragmented f(rig);
  // With the drive already unmounted there is nothing to warn about. The free stretches still go
  // from two to one, and the drive stays unmounted as the user left it.
  f.form.ToggleMount();
  rig.view.Events.clear();
  f.form.ButtonDefragClick();
  EXPECT_TRUE(rig.view.Events.empty());
  EXPECT_FALSE(f.form.Binding.DriveMounted);
  EXPECT_EQ(f.form.Store.FreeExtentCount(), 1);
}

TEST(ButtonDefragClick, TransferFailureIsReportedAndTheVolumeComesBack) {
  AppRig rig(4);
  Fragmented f(rig);
  uint32_t slot;
  uint64_t in;
  // The three files of 1 MiB fit in chunk 0. Visiting chunks 1 to 4 pushes it out of the slots;
  // were it still there, the moves might not need the device copy that is made to fail next. The
  // slot and offset returned are not used.
  for (uint64_t chunk = 1; chunk <= 4; ++chunk)  // the files' chunk leaves the slots
    ASSERT_EQ(f.form.Store.LocateChunk(chunk * ChunkSize, &slot, &in), STATUS_SUCCESS);
  rig.cl.Faults().FailAlways(ClCall::kEnqueueCopyBuffer, -5);  // moves stay on the device
  f.form.ButtonDefragClick();
  // The fault is lifted before the checks so that they and the end of the rig run on a working
  // device.
  rig.cl.Faults().Clear();
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>{kDefragFailed});
  EXPECT_TRUE(f.form.Binding.DriveMounted);
  // A failed move must leave the tree consistent, because the drive is mounted again right after
  // it.
  EXPECT_EQ(CheckTree(f.form.Tree), "");
}

}  // namespace
}  // namespace orbelune::test
