// Drive images in the program's life: loaded before the first mount, saved at
// a clean stop and on command; an image that cannot be used stops the start
// before anything is mounted, and a save that fails at stop still stops.
#include <map>

#include "app/control_commands.h"
#include "app_rig.h"
#include "platform/sim/sim_files.h"

namespace orbelune::test {
namespace {

// The same path is spelled out in expected messages such as "cannot save the drive to
// /images/drive.img", and its folder serves as an unwritable prefix below, so a change here must
// be carried into those literals.
constexpr char kImage[] = "/images/drive.img";
constexpr uint64_t kMiB = 1048576;

// The constructor fills the image options before any form exists, because the image is loaded
// inside FormCreate. Tests that need other options change rig.options after construction but
// before Make() or Started(). Make() hands back a form whose FormCreate has not run, which suits
// refused starts; Started() hands back one that is already running.
struct ImageAppRig : AppRig {
  explicit ImageAppRig(bool saveAtStop) {
    options.ImagePath = kImage;
    options.SaveImageAtStop = saveAtStop;
    options.ImageFiles = &files;
  }
  // The program is gone (a save at its end included) before its files.
  ~ImageAppRig() { form.reset(); }
  // As a member of the derived struct this is destroyed before the members of AppRig, the form
  // among them. The form holds a pointer to it through options.ImageFiles, so without the reset in
  // the destructor a save during the form's end would reach files that are already gone.
  SimFiles files;
};

// Two rigs play two runs of the program. The first writes an image at its stop, and the second
// gets those bytes and runs with saving off, so the closing comparison can show that a load-only
// run leaves the image as it was.
TEST(AppImage, AnImageIsLoadedBeforeTheMountAndSavedAtAStop) {
  std::string saved;
  {
    ImageAppRig rig(true);
    // A missing image is accepted here because the run is to save at its stop and can create the
    // file. With saveAtStop false the same absence refuses the start, as the "missing" case of the
    // next test shows.
    TFormVRAM& form = rig.Started();  // no image yet: an empty drive
    EXPECT_NE(form.ImageNote.find("starts empty"), std::string::npos);
    rig.AddStoreFile(u"a", 100000);
    // The root holds a file, so the exit asks first; no DialogAnswers are set and the exit goes
    // ahead.
    form.ButtonExitClick();
    EXPECT_EQ(rig.view.QuitCode, 0);
    // The driver notes the number of root children when the library shuts down. One child means
    // the tree was still whole then; a save after the tree was freed would write an empty drive.
    EXPECT_EQ(rig.driver.childrenAtShutdown, 1u) << "saved before the tree was freed";
    ASSERT_EQ(rig.files.Files.count(kImage), 1u);
    saved = rig.files.Files[kImage];
  }
  ImageAppRig rig(false);
  rig.files.Files[kImage] = saved;
  TFormVRAM& form = rig.Started();
  // The count is taken at the mount, so 1 proves that the image had filled the tree by then.
  // Loading after the mount would give 0 here, even if the file showed up a moment later.
  EXPECT_EQ(rig.driver.childrenAtMount, 1u);
  EXPECT_NE(form.ImageNote.find("loaded " + std::string(kImage) + " (1 files, 0 folders, 100000"),
            std::string::npos)
      << form.ImageNote;
  form.ButtonExitClick();
  EXPECT_EQ(rig.files.Files[kImage], saved) << "--load never writes the image";
}

TEST(AppImage, AnImageThatCannotBeUsedStopsTheStartBeforeAnyMount) {
  // The image and saveAtStop columns work together. With bytes present, the start fails on their
  // content whatever saveAtStop says. With no file, a load-only run fails for want of an image,
  // while a saving run fails only because the place cannot be written.
  const struct {
    const char* name;
    bool saveAtStop;
    const char* image;  // null: no file
    const char* message;
  } cases[] = {
      {"damaged", false, "not an image at all", "header: not a drive image"},
      {"damaged, with a save at stop", true, "not an image at all", "header: not a drive image"},
      {"missing", false, nullptr, "No such file"},
      {"unwritable for the save at stop", true, nullptr, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageAppRig rig(c.saveAtStop);
    if (c.image != nullptr) rig.files.Files[kImage] = c.image;
    // Only the last row has both no image and a save at stop, so only there is the image's folder
    // made unwritable. The start has to find this out itself, before a drive is filled that could
    // not be saved.
    rig.files.UnwritablePrefix = c.image == nullptr && c.saveAtStop ? "/images/" : "";
    EXPECT_FALSE(rig.Make().FormCreate());
    EXPECT_EQ(rig.view.QuitCode, 1);
    EXPECT_EQ(rig.driver.mounts, 0);
    ASSERT_EQ(rig.view.Messages.size(), 1u);
    EXPECT_NE(rig.view.Messages[0].find(c.message), std::string::npos) << rig.view.Messages[0];
    EXPECT_EQ(rig.cl.Faults().Calls(ClCall::kCreateContext), 0u)
        << "refused before the device was set up";
    // FormDestroy runs even after a refused start. For the damaged image with a save at stop this
    // is the critical step: a save here would replace the user's file with an empty drive.
    rig.form->FormDestroy();
    // Nothing was written over the image, not even at the end.
    if (c.image != nullptr) {
      EXPECT_EQ(rig.files.Files[kImage], c.image);
    } else {
      EXPECT_EQ(rig.files.Files.count(kImage), 0u);
    }
  }
}

// The drive's cap is known before the device: files that cannot fit under it
// are refused without setting the device up, and load when they fit.
TEST(AppImage, AnImageLargerThanTheDrivesCapIsRefusedBeforeTheDevice) {
  std::string saved;
  {
    ImageAppRig rig(true);
    FileTree& tree = rig.Started().Tree;
    // The item is built by hand so that it can have 40 MiB of content without a caller writing
    // that much data. ResizeContent provides the space and SetSize then records the length. Once
    // appended, the item is left to the tree and is not deleted here.
    auto* item = new tfileitem;
    item->Name = item->UpperName = u"A";
    FileTree::AppendChild(&tree.RootItem, item);
    ASSERT_EQ(tree.ResizeContent(item, 40 * kMiB, SmallFileLimit), STATUS_SUCCESS);
    FileTree::SetSize(item, 40 * kMiB);
    rig.form->ButtonExitClick();
    saved = rig.files.Files[kImage];
  }
  // The files need 40 * 1048576 = 41943040 bytes. A cap of 32 MiB is 33554432 bytes, so that start
  // is refused and no context is created. A cap of 0 sets no limit, and the same image loads with
  // one context created.
  for (const uint64_t cap : {32 * kMiB, uint64_t{0}}) {
    SCOPED_TRACE(cap);
    ImageAppRig rig(false);
    rig.files.Files[kImage] = saved;
    rig.options.DriveBytesCap = cap;
    const bool started = rig.Make().FormCreate();
    EXPECT_EQ(started, cap == 0);
    EXPECT_EQ(rig.cl.Faults().Calls(ClCall::kCreateContext), started ? 1u : 0u);
    if (!started) {
      ASSERT_EQ(rig.view.Messages.size(), 1u);
      EXPECT_NE(rig.view.Messages[0].find("does not fit the drive: its files need 41943040 bytes"),
                std::string::npos)
          << rig.view.Messages[0];
    }
    rig.form->FormDestroy();
  }
}

TEST(AppImage, AFailedSaveAtStopStillStopsWithStatusOne) {
  ImageAppRig rig(true);
  TFormVRAM& form = rig.Started();
  rig.AddStoreFile(u"a", 100000);
  // The file alone has 100000 bytes, so 1000 bytes of space make the save fail partway at the
  // latest.
  rig.files.SpaceLeft = 1000;
  ControlAnswer answer = RunControlCommand(form, rig.view, "stop", "", "");
  // The failure is reported twice, to whoever sent the command and as the program's own exit
  // status. Neither may hold up the shutdown.
  EXPECT_EQ(answer.ExitStatus, 1);
  EXPECT_EQ(rig.view.QuitCode, 1);
  ASSERT_EQ(rig.view.Messages.size(), 1u);
  EXPECT_NE(rig.view.Messages[0].find("cannot save the drive to /images/drive.img"),
            std::string::npos);
  EXPECT_EQ(rig.Count("DokanShutdown"), 1u) << "the stop went on";
  // A failed save leaves nothing under the image's name, so a later start cannot take a partial
  // image for a real one.
  EXPECT_EQ(rig.files.Files.count(kImage), 0u);
}

TEST(AppImage, TheSaveCommand) {
  ImageAppRig rig(true);
  // A save onto the drive itself would make the drive hold its own image. The rig stands in for
  // the platform's test with a plain prefix match: /mnt/o/image counts as on the drive, /saved/one
  // image does not.
  rig.options.ImagePathOnDrive = [](const std::string& path) {
    return path.rfind("/mnt/o/", 0) == 0;
  };
  TFormVRAM& form = rig.Started();
  rig.AddStoreFile(u"a", 100000);
  // The status tells the kinds of failure apart: 2 for a request that is wrong as typed, 1 for a
  // save that was tried or refused because of its target. The first row's path has a space, so
  // everything after "save " must be taken as one path. The text is only the start of the answer,
  // since byte counts and system errors follow it.
  const struct {
    const char* command;
    int status;
    const char* text;
  } cases[] = {
      {"save /saved/one image", 0, "saved the drive to /saved/one image (1 files, 0 folders"},
      {"save relative/path", 2, "save takes an absolute path"},
      {"save /ro/image", 1, "cannot save the drive to /ro/image: "},
      {"save /mnt/o/image", 1, "cannot save the drive to /mnt/o/image: that is on the drive"},
      {"save", 0, "saved the drive to /images/drive.img (1 files, 0 folders"},
  };
  rig.files.UnwritablePrefix = "/ro/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const ControlAnswer answer = RunControlCommand(form, rig.view, c.command, "", "");
    EXPECT_EQ(answer.ExitStatus, c.status);
    EXPECT_EQ(answer.Text.rfind(c.text, 0), 0u) << answer.Text;
  }
  EXPECT_EQ(rig.files.Files.count("/saved/one image"), 1u);
  EXPECT_TRUE(form.Binding.DriveMounted) << "a save leaves the drive mounted";
}

// The first rig exists only to produce an image, because a load-only run refuses to start without
// one. The second run then has an image path but may not write to it, so a bare "save" has no
// target and gets status 2.
TEST(AppImage, TheSaveCommandWithoutAFileNeedsAnImage) {
  std::map<std::string, std::string> image;
  {
    ImageAppRig saving(true);
    RunControlCommand(saving.Started(), saving.view, "save", "", "");
    image = saving.files.Files;
  }
  ImageAppRig loadOnly(false);
  loadOnly.files.Files = image;
  const ControlAnswer answer = RunControlCommand(loadOnly.Started(), loadOnly.view, "save", "", "");
  EXPECT_EQ(answer.ExitStatus, 2);
  EXPECT_EQ(answer.Text, "save takes a file: the drive runs without --image\n");
}

// The Windows program keeps its image and save interval in the settings; a
// command line's image wins, and the interval defaults to five minutes.
TEST(AppImage, TheImageAndItsIntervalComeFromTheSettings) {
  const struct {
    const char* name;
    const char* commandLine;  // null: none given
    // Unset means the value is absent from the settings, which gives the default of 5 * 60 * 1000
    // = 300000 ms. A stored 0 is different: it turns the timed saves off, seen as UINT64_MAX ms
    // until the next one.
    std::optional<int32_t> seconds;
    const char* image;  // the image the drive uses
    uint64_t everyMs;
  } cases[] = {
      {"stored image, default interval", nullptr, std::nullopt, "/images/stored.img", 300000},
      {"stored image, own interval", nullptr, 90, "/images/stored.img", 90000},
      {"stored image, saves off", nullptr, 0, "/images/stored.img", UINT64_MAX},
      {"command line wins", kImage, 60, kImage, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageAppRig rig(true);
    rig.options.ImagePath = c.commandLine != nullptr ? c.commandLine : "";
    rig.options.SaveImageAtStop = c.commandLine != nullptr;
    rig.options.ImageFromSettings = true;
    // The stored image is present in every row, also in the one with a command line, so that row
    // shows a real choice between two images.
    SimSettings::Key key = {{"ImageFile", u"/images/stored.img"}};
    if (c.seconds) key["ImageSaveSeconds"] = *c.seconds;
    rig.settings.CurrentUser[kSettingsKey] = key;
    TFormVRAM& form = rig.Started();
    EXPECT_EQ(form.DriveImagePath(), c.image);
    // The simulated clock has not moved since the start, so the time left equals the whole
    // interval, for example 90 s as 90000 ms.
    EXPECT_EQ(form.MsUntilImageSave(), c.everyMs);
  }
}

// The panel saves when its timer finds a save due, and at once on "Save
// now"; the outcome stays in the tray hint.
TEST(AppImage, ThePanelSavesOnItsTimerAndOnRequest) {
  ImageAppRig rig(true);
  rig.options.SaveEveryMs = 60000;
  TFormVRAM& form = rig.Started();
  rig.AddStoreFile(u"a", 100000);
  // False is the timer's call, which saves only when the interval has passed. True is the button's
  // call, which saves without waiting.
  form.SaveImageFromPanel(false);
  EXPECT_EQ(rig.files.Files.count(kImage), 0u) << "not due yet";
  rig.os.Advance(60000);
  form.SaveImageFromPanel(false);
  ASSERT_EQ(rig.files.Files.count(kImage), 1u);
  EXPECT_EQ(form.MsUntilImageSave(), 60000u) << "the clock starts over";

  rig.AddStoreFile(u"b", 100000);
  form.SaveImageFromPanel(true);
  EXPECT_NE(rig.view.StatusText.find("saved the drive to " + std::string(kImage) + " (2 files"),
            std::string::npos)
      << rig.view.StatusText;
  form.RefreshStatus();
  EXPECT_NE(rig.view.TrayHint.find("\nsaved the drive to"), std::string::npos) << rig.view.TrayHint;

  // The failure must reach the tray hint without a RefreshStatus in between, replacing the earlier
  // success there.
  rig.files.FailFlush = true;
  form.SaveImageFromPanel(true);
  EXPECT_NE(rig.view.TrayHint.find("cannot"), std::string::npos) << rig.view.TrayHint;
}

// The timer's call runs again and again, so without an image it has to stay silent. Only a request
// by the user gets an answer.
TEST(AppImage, SaveNowWithoutAnImageSaysSo) {
  AppRig rig;
  TFormVRAM& form = rig.Started();
  form.SaveImageFromPanel(false);
  EXPECT_EQ(rig.view.StatusText.find("no drive image"), std::string::npos);
  form.SaveImageFromPanel(true);
  EXPECT_EQ(rig.view.StatusText, "no drive image is set; nothing was saved");
}

// While it runs, a drive with an image is saved every SaveEveryMs: first
// whole, then only what changed. Its exit warning says the files are kept.
TEST(AppImage, SavesWhileRunningAddOnlyWhatChanged) {
  ImageAppRig rig(true);
  rig.options.SaveEveryMs = 60000;
  TFormVRAM& form = rig.Started();
  tfileitem* file = rig.AddStoreFile(u"a", 3 * kMiB);
  std::string report;
  EXPECT_EQ(form.MsUntilImageSave(), 60000u);
  // True with nothing written: a save that is not due counts as success, so false is left to mean
  // a save that failed.
  EXPECT_TRUE(form.SaveImageIfDue(&report));
  EXPECT_EQ(rig.files.Files.count(kImage), 0u) << "not due yet";
  rig.os.Advance(60000);
  EXPECT_EQ(form.MsUntilImageSave(), 0u);
  ASSERT_TRUE(form.SaveImageIfDue(&report)) << report;
  const size_t whole = rig.files.Files[kImage].size();
  EXPECT_GT(whole, 3 * kMiB);

  const unsigned char byte = 7;
  // One byte changes at offset 1048576, the start of the second MiB. The image then grows by more
  // than 1048576 and less than 1052672 bytes: one whole 1 MiB block plus records, not the 3 MiB
  // file again.
  ASSERT_EQ(form.Tree.WriteContent(file, kMiB, &byte, 1), STATUS_SUCCESS);
  rig.os.Advance(60000);
  ASSERT_TRUE(form.SaveImageIfDue(&report)) << report;
  const size_t segment = rig.files.Files[kImage].size() - whole;
  EXPECT_GT(segment, kMiB);
  EXPECT_LT(segment, kMiB + 4096) << "one changed block and the records";

  // The exit is cancelled, as only the wording of the warning matters here. With an image it uses
  // kExitSavesText and the path instead of kExitText.
  rig.view.DialogAnswers = {false};
  form.ButtonExitClick();
  EXPECT_EQ(rig.view.Dialogs,
            (std::vector<std::string>{std::string(kExitCaption) + "|" + kExitSavesText + kImage +
                                      "; they are not lost."}));
}

}  // namespace
}  // namespace orbelune::test
