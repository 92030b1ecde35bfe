// Start order, fatal start failures and the two teardown paths.
#include <algorithm>

#include "app_rig.h"

namespace orbelune::test {
namespace {

// Keeps the order of the events and drops those that begin with the prefix; rfind with position 0
// can match only at the start. Tests use it to compare the order of driver and timer events
// without the message boxes between them.
std::vector<std::string> Without(const std::vector<std::string>& events,
                                 const std::string& prefix) {
  std::vector<std::string> kept;
  for (const auto& e : events)
    if (e.rfind(prefix, 0) != 0) kept.push_back(e);
  return kept;
}

// Each case breaks a different stage of setting up the store, so the cleanup has to cope with a
// different set of things already acquired. The message is compared whole, and exactly one may
// appear.
TEST(FormCreate, FatalStoreFailuresEndBeforeAnythingIsMounted) {
  struct Case {
    const char* message;
    // The lambdas capture nothing, so they convert to a plain function pointer. Each must run
    // before FormCreate, which is where the store is set up.
    void (*arrange)(AppRig&);
  };
  const Case cases[] = {
      {"Not enough memeory to run this program!", [](AppRig& r) { r.os.SlotsBeforeFailure = 2; }},
      {"No dedicated GPU found!",
       [](AppRig& r) {
         r.cl.Faults().FailAlways(ClCall::kGetPlatformIDs, kClPlatformNotFoundKhr);
       }},
      {"Failed creating compute context",
       [](AppRig& r) { r.cl.Faults().FailAlways(ClCall::kCreateContext, kClOutOfResources); }},
      {"Failed creating command queue",
       [](AppRig& r) { r.cl.Faults().FailAlways(ClCall::kCreateCommandQueue, kClOutOfResources); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    AppRig rig;
    c.arrange(rig);
    TFormVRAM& form = rig.Make();
    EXPECT_FALSE(form.FormCreate());
    EXPECT_EQ(rig.view.Messages, std::vector<std::string>{c.message});
    EXPECT_EQ(rig.driver.mounts, 0);
    EXPECT_EQ(rig.Count("load dokan2.dll"), 0u);
    EXPECT_EQ(rig.view.QuitCode, 1);
    // These counts are taken before FormDestroy, so FormCreate has to give back by itself what it
    // got before the failure. The slot case fails with SlotsBeforeFailure at 2, and the queue case
    // fails when a context already exists.
    EXPECT_EQ(rig.sim.LiveBuffers(), 0u);
    EXPECT_EQ(rig.sim.LiveQueues(), 0u);
    EXPECT_EQ(rig.sim.LiveContexts(), 0u);
    EXPECT_EQ(rig.os.LiveSlots(), 0u);
    EXPECT_TRUE(form.Exiting);
    // The shell may still destroy the panel: nothing is given back twice.
    form.FormDestroy();
    EXPECT_EQ(rig.os.LiveSlots(), 0u);
    EXPECT_EQ(rig.view.Messages.size(), 1u);
  }
}

TEST(FormCreate, LoadsSettingsBeforeTheStoreAndMountsLast) {
  AppRig rig;
  // Both store values differ from what a store built too early would show: BigBuffer 1 must give 8
  // slots, and MAXVRAM 50 must arrive as the percentage.
  rig.settings.CurrentUser[kSettingsKey] = {{"BigBuffer", 1}, {"MAXVRAM", 50}, {"Drive", u"R"}};
  rig.view.MountPoint = u"R:\\";
  TFormVRAM& form = rig.Make();
  ASSERT_TRUE(form.FormCreate());
  EXPECT_EQ(form.Store.SlotCount, 8);
  EXPECT_EQ(form.Store.MaxVramPercent, 50);
  EXPECT_TRUE(form.Binding.DriveMounted);
  // The list is exact, so the mount is the last event of the start. By then the store is ready to
  // serve requests that the mounted drive may send at once.
  EXPECT_EQ(rig.view.Events, (std::vector<std::string>{"load dokan2.dll", "DokanInit",
                                                       "DokanCreateFileSystem R:\\"}));
  EXPECT_EQ(rig.view.MountButtonCaption, "Unmount Drive");
  EXPECT_FALSE(rig.view.DeviceLabel.empty());
}

TEST(FormCreate, OneRunOverridesAreUsedButNotSaved) {
  AppRig rig;
  rig.settings.CurrentUser[kSettingsKey] = {{"BigBuffer", 0}, {"MAXVRAM", 50}};
  // The overrides contradict the stored values on purpose. The store gets 8 slots from the
  // override, yet the later save must write 0 and 50 rather than 1 and 60; otherwise a single run
  // would change the user's settings for good.
  rig.options.BigBuffer = true;
  rig.options.MaxVramPercent = 60;
  TFormVRAM& form = rig.Make();
  ASSERT_TRUE(form.FormCreate());
  EXPECT_EQ(form.Store.SlotCount, 8);
  form.CheckBoxBigBufferClick();  // any later save writes the stored choices
  EXPECT_EQ(rig.settings.Stored("BigBuffer"), SimSettings::Value(0));
  EXPECT_EQ(rig.settings.Stored("MAXVRAM"), SimSettings::Value(50));
}

// BigBuffer changes the number of slots, and the slots count towards the cap. A cap of 8 chunks
// must therefore give 8 chunks in both rounds, which needs the stored choice to be read before the
// store is sized.
TEST(FormCreate, DriveCapCountsTheSlotsOfTheStoredBigBufferChoice) {
  for (int big : {0, 1}) {
    AppRig rig;
    rig.options.MaxDeviceBytes = 0;
    rig.options.DriveBytesCap = 8 * ChunkSize;
    rig.settings.CurrentUser[kSettingsKey] = {{"BigBuffer", big}};
    TFormVRAM& form = rig.Make();
    ASSERT_TRUE(form.FormCreate());
    EXPECT_EQ(form.Store.ChunkCount, 8) << big;
  }
}

TEST(FormCreate, MissingDriverLibraryKeepsTheProgramRunning) {
  AppRig rig;
  rig.driver.missing = true;
  TFormVRAM& form = rig.Make();
  // A missing library is not fatal: FormCreate returns true with the store set up, and only
  // DriverReady stays false. ToggleMount relies on that flag to do nothing.
  ASSERT_TRUE(form.FormCreate());
  EXPECT_EQ(rig.view.Messages, std::vector<std::string>{"Please install Dokan version 2.3.1"});
  EXPECT_FALSE(form.Binding.DriverReady);
  form.ToggleMount();  // does nothing without the library
  EXPECT_EQ(rig.driver.mounts, 0);

  form.ButtonExitClick();
  // The install message is filtered out as it belongs to the start. What is left has no unmount,
  // wait or unload, since there is no library to stop, but the device buffers still have to go.
  EXPECT_EQ(Without(rig.view.Events, "message"),
            (std::vector<std::string>{"load dokan2.dll", "stop timer", "quit"}));
  EXPECT_EQ(rig.sim.LiveBuffers(), 0u);
  EXPECT_EQ(rig.view.QuitCode, 0);
}

TEST(ButtonExitClick, TearsDownInOrderAndFormDestroyOnlyFreesTheSlots) {
  AppRig rig;
  TFormVRAM& form = rig.Started();
  ASSERT_TRUE(form.Binding.DriveMounted);
  form.ButtonExitClick();
  EXPECT_TRUE(rig.view.Dialogs.empty());  // empty root: no warning
  // The order matters. The mount goes first so that no new requests arrive, then comes a pause of
  // 1000 ms and a round of messages before the library is shut down, and the library is unloaded
  // only after its shutdown. Quit ends the list, once everything else is done.
  EXPECT_EQ(rig.view.Events,
            (std::vector<std::string>{"stop timer", "DokanRemoveMountPoint", "DokanCloseHandle",
                                      "sleep 1000", "process messages", "DokanShutdown", "sleep 40",
                                      "unload", "quit"}));
  EXPECT_GT(rig.driver.buffersAtShutdown, 0u);  // device objects outlive the library
  EXPECT_EQ(rig.sim.LiveBuffers(), 0u);
  EXPECT_GT(rig.os.LiveSlots(), 0u);  // the slots go with the panel

  rig.view.Events.clear();
  form.FormDestroy();
  form.FormDestroy();
  // Each call stops the timer again, which does no harm, and repeats nothing else. The shutdown
  // count below stays at 1 for the same reason.
  EXPECT_EQ(rig.view.Events, (std::vector<std::string>{"stop timer", "stop timer"}));
  EXPECT_EQ(rig.os.LiveSlots(), 0u);
  EXPECT_EQ(rig.driver.shutdowns, 1);
}

// Files are lost at exit whether or not the drive is mounted: the warning
// depends on the root's children only. Cancel changes nothing, OK ends.
TEST(ButtonExitClick, WarnsWheneverTheRootHoldsItems) {
  struct Case {
    bool mounted;
    bool hasFiles;
  };
  const Case cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mounted " << c.mounted << ", files " << c.hasFiles);
    AppRig rig;
    TFormVRAM& form = rig.Started();
    if (c.hasFiles) rig.AddStoreFile(u"keep", 100000);
    // Started() leaves the drive mounted, so one toggle gives the unmounted state.
    if (!c.mounted) form.ToggleMount();
    ASSERT_EQ(form.Binding.DriveMounted, c.mounted);
    // Clearing here drops the unmount done by that toggle. Otherwise the later count of
    // DokanRemoveMountPoint would be 1 in the unmounted rows too, where the exit itself must make
    // no such call.
    rig.view.Events.clear();
    const std::vector<std::string> warning =
        c.hasFiles ? std::vector<std::string>{std::string(kExitCaption) + "|" + kExitText}
                   : std::vector<std::string>{};

    // The refusal is set in all four rows. In those without files no dialog asks for it, so this
    // first click already ends the program.
    rig.view.DialogAnswers = {false};
    form.ButtonExitClick();
    EXPECT_EQ(rig.view.Dialogs, warning);
    if (c.hasFiles) {  // cancelled: the program, the mount state and the file stay
      EXPECT_FALSE(form.Exiting);
      EXPECT_EQ(form.Binding.DriveMounted, c.mounted);
      EXPECT_TRUE(rig.view.TimerRunning);
      EXPECT_EQ(form.Tree.RootItem.Children.size(), 1u);
      // The view still holds -1, which means that no quit was asked for; 0 and 1 are real exit
      // statuses.
      EXPECT_EQ(rig.view.QuitCode, -1);
      rig.view.DialogAnswers = {true};
      form.ButtonExitClick();
      EXPECT_EQ(rig.view.Dialogs.size(), 2u);
    }
    EXPECT_TRUE(form.Exiting);
    EXPECT_EQ(rig.view.QuitCode, 0);
    // The cancelled click must not have unmounted anything, so a mounted drive with files gives 1
    // in total over both clicks.
    EXPECT_EQ(rig.Count("DokanRemoveMountPoint"), c.mounted ? 1u : 0u);
    // The tree is freed after the library stops.
    EXPECT_EQ(rig.driver.childrenAtShutdown, c.hasFiles ? 1u : 0u);
    EXPECT_TRUE(form.Tree.RootItem.Children.empty());
  }
}

TEST(FormDestroy, LogOffTearsDownWithoutAWarningOnce) {
  AppRig rig;
  TFormVRAM& form = rig.Started();
  rig.AddStoreFile(u"lost", 20000);
  form.FormDestroy();
  EXPECT_TRUE(rig.view.Dialogs.empty());
  // This path has the same order as the exit button up to the shutdown, but without the 40 ms
  // pause before the unload and without a quit, since the panel is already being destroyed. The
  // slots are freed in this same call.
  EXPECT_EQ(rig.view.Events, (std::vector<std::string>{
                                 "stop timer", "DokanRemoveMountPoint", "DokanCloseHandle",
                                 "sleep 1000", "process messages", "DokanShutdown", "unload"}));
  EXPECT_EQ(rig.driver.childrenAtShutdown, 1u);
  EXPECT_EQ(rig.sim.LiveBuffers(), 0u);
  EXPECT_EQ(rig.os.LiveSlots(), 0u);

  // Both a log-off and the destruction of the panel lead here, so the second call has to find the
  // work done and leave the library alone.
  form.FormDestroy();  // destruction after the log-off call
  EXPECT_EQ(rig.driver.shutdowns, 1);
  EXPECT_EQ(rig.Count("DokanRemoveMountPoint"), 1u);
}

TEST(FormClose, HidesUntilShutdownHasBegun) {
  AppRig rig;
  TFormVRAM& form = rig.Started();
  // Closing the window is not an exit: the drive stays mounted and the panel goes out of sight.
  // The answer changes to kFree only once the exit has begun, so a close cannot take the panel
  // away from a running drive.
  EXPECT_EQ(form.FormClose(), TFormVRAM::CloseAction::kHide);
  EXPECT_FALSE(rig.view.Visible);
  EXPECT_TRUE(form.Binding.DriveMounted);
  form.ButtonExitClick();
  EXPECT_EQ(form.FormClose(), TFormVRAM::CloseAction::kFree);
}

}  // namespace
}  // namespace orbelune::test
