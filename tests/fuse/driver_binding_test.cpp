// The driver binding against a fake library: loading all-or-nothing, the
// option record and table, the mount toggle and its messages, and the
// shutdown helpers.
#include "adapter/driver_binding.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_os.h"

namespace orbelune {
namespace {

// What the fake library saw, in order.
struct LibraryLog {
  // Each fake appends one entry per call, and tests compare the whole list, so a wrong order, a
  // repeated call and an unexpected call all show.
  std::vector<std::string> calls;
  std::vector<std::u16string> removed;
  int createResult = DOKAN_SUCCESS;
  // These three pointers are kept as passed, so a test can check that the library got the
  // binding's own members and not copies of them.
  DOKAN_OPTIONS* options = nullptr;
  DOKAN_OPERATIONS* operations = nullptr;
  const ORBELUNE_POSIX_OPERATIONS* posix = nullptr;
  // Copied during the call, because the options only point at text that the binding rewrites for
  // its next mount.
  std::u16string mountPointAtCreate;
  // Counts up on success only: the first instance gets 0x1000, the second 0x1001, so a test can
  // tell which one the volume holds or which one was closed.
  uintptr_t nextHandle = 0x1000;
  bool running = true;  // what DokanIsFileSystemRunning answers
};
// The fakes are plain functions without a context argument, so they find their log here. It must
// be set before any of them is called.
LibraryLog* gLog = nullptr;

void FakeInit() {
  gLog->calls.push_back("Init");
}
void FakeShutdown() {
  gLog->calls.push_back("Shutdown");
}
int FakeCreate(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations, DOKAN_HANDLE* handle) {
  gLog->calls.push_back("Create");
  gLog->options = options;
  gLog->operations = operations;
  gLog->mountPointAtCreate = options->MountPoint;
  *handle = nullptr;
  // A failed creation leaves the handle null and uses up no number.
  if (gLog->createResult == DOKAN_SUCCESS)
    *handle = reinterpret_cast<DOKAN_HANDLE>(gLog->nextHandle++);
  return gLog->createResult;
}
int FakePosixCreate(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations,
                    const ORBELUNE_POSIX_OPERATIONS* posix, DOKAN_HANDLE* handle) {
  int result = FakeCreate(options, operations, handle);
  // FakeCreate has just logged "Create"; renaming that entry keeps one entry per call and shows
  // which of the two mounts was used.
  gLog->calls.back() = "PosixCreate";
  gLog->posix = posix;
  return result;
}
BOOL FakeRemove(const WCHAR* mountPoint) {
  gLog->calls.push_back("Remove");
  gLog->removed.push_back(mountPoint);
  return 1;
}
void FakeClose(DOKAN_HANDLE handle) {
  // The handle is written in decimal, so the first instance, 0x1000, gives "Close 4096".
  gLog->calls.push_back("Close " + std::to_string(reinterpret_cast<uintptr_t>(handle)));
}
BOOL FakeRunning(DOKAN_HANDLE) {
  gLog->calls.push_back("Running?");
  return gLog->running ? 1 : 0;
}
// Stands in for the library names whose behaviour no test needs: the lookup gets an address that
// is not null, and a call would show up as "Other".
void FakeOther() {
  gLog->calls.push_back("Other");
}

class FakeLoader : public LibraryLoader {
 public:
  bool loadable = true;
  bool exportsPosix = false;  // the optional mount of the FUSE bridge
  std::set<std::string> missing;
  std::vector<std::string> lookedUp;
  int loads = 0;
  int frees = 0;
  // Only its address matters: it serves as the library handle, and Symbol and Free check that they
  // are given the same one back.
  int module = 7;

  void* Load(const char* fileName) override {
    ++loads;
    lastFile = fileName;
    return loadable ? &module : nullptr;
  }
  void* Symbol(void* m, const char* name) override {
    EXPECT_EQ(m, &module);
    // Logged before any refusal, so the list counts the names that were asked for, not those that
    // were found.
    lookedUp.push_back(name);
    if (missing.count(name)) return nullptr;
    // Without this case the fallback below would give the optional name an address, and every
    // library would seem to have the POSIX mount.
    if (std::string(name) == kPosixCreateFileSystemName) {
      return exportsPosix ? reinterpret_cast<void*>(&FakePosixCreate) : nullptr;
    }
    static const std::map<std::string, void*> kKnown = {
        {"DokanInit", reinterpret_cast<void*>(&FakeInit)},
        {"DokanShutdown", reinterpret_cast<void*>(&FakeShutdown)},
        {"DokanCreateFileSystem", reinterpret_cast<void*>(&FakeCreate)},
        {"DokanRemoveMountPoint", reinterpret_cast<void*>(&FakeRemove)},
        {"DokanCloseHandle", reinterpret_cast<void*>(&FakeClose)},
        {"DokanIsFileSystemRunning", reinterpret_cast<void*>(&FakeRunning)},
    };
    auto it = kKnown.find(name);
    return it != kKnown.end() ? it->second : reinterpret_cast<void*>(&FakeOther);
  }
  void Free(void* m) override {
    EXPECT_EQ(m, &module);
    ++frees;
  }
  std::string lastFile;
};

// One object plays both views: the binding shows its messages and captions here, and the store is
// built on it as well.
class RecordingView : public MountView, public StoreView {
 public:
  std::vector<std::string> messages;
  std::string caption = "Mount / Unmount Drive";
  std::string note = "note";
  std::u16string point = u"R:\\";
  bool refuse = false;       // PrepareMountPoint's answer
  std::string failureText;   // MountFailureText's answer
  bool keepMounted = false;  // PrepareUnmount refuses
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void SetDeviceLabel(const std::string&) override {}
  void SetMountButtonCaption(const std::string& text) override { caption = text; }
  void SetDriveLetterNote(const std::string& text) override { note = text; }
  std::u16string MountPointFromPanel() override { return point; }
  bool PrepareMountPoint(const std::u16string& p) override {
    // The point being checked must be the one the panel has just given, not the one of an earlier
    // mount.
    EXPECT_EQ(p, point);
    return !refuse;
  }
  std::string MountFailureText(int) override { return failureText; }
  bool PrepareUnmount() override { return !keepMounted; }
};

class DriverBindingTest : public ::testing::Test {
 protected:
  DriverBindingTest() { gLog = &log; }
  // This body runs before the members are destroyed, so gLog is already null when they go.
  ~DriverBindingTest() override { gLog = nullptr; }

  // Returns the last message the view holds; an empty string means none has been shown.
  std::string Start() {
    binding.StartDriver(kDriverLibraryWindows, kInstallMessageWindows);
    return view.messages.empty() ? "" : view.messages.back();
  }

  // The order of these members matters: each is built from ones above it, and they are destroyed
  // in reverse, so the binding goes first while its loader, view and volume still exist.
  LibraryLog log;
  SimCl cl{{}};
  SimOs os;
  RecordingView view;
  VramStore store{cl, os, view};
  FileTree tree{store, os};
  Volume volume{tree};
  FakeLoader loader;
  DriverBinding binding{loader, view, volume};
};

TEST_F(DriverBindingTest, LoadsOnceAndResolvesEveryNameInOrder) {
  ASSERT_TRUE(binding.LoadDriverLibrary("dokan2.dll"));
  EXPECT_EQ(loader.lastFile, "dokan2.dll");
  // The 25 names, then the optional one that the Windows library lacks.
  ASSERT_EQ(loader.lookedUp.size(), 26u);
  for (int i = 0; i < kDriverEntryCount; ++i) {
    EXPECT_EQ(loader.lookedUp[i], kDriverEntryNames[i]);
    // Entry i belongs to name i, so the name table and the entry points must keep the same order.
    EXPECT_NE(binding.EntryPoints[i], nullptr);
  }
  EXPECT_EQ(loader.lookedUp.front(), "DokanInit");
  EXPECT_EQ(loader.lookedUp[24], "DokanNtStatusFromWin32");
  EXPECT_EQ(loader.lookedUp.back(), kPosixCreateFileSystemName);
  EXPECT_EQ(binding.PosixCreateFileSystem, nullptr);

  // Already loaded: nothing is looked up again.
  EXPECT_TRUE(binding.LoadDriverLibrary("other.dll"));
  // The second call succeeds without looking at the file name: the library loaded first stays in
  // use.
  EXPECT_EQ(loader.loads, 1);
  EXPECT_EQ(loader.lookedUp.size(), 26u);

  binding.UnloadDriverLibrary();
  // The second unload finds no library and must not free it again.
  binding.UnloadDriverLibrary();
  EXPECT_EQ(loader.frees, 1);
  EXPECT_EQ(binding.DriverLibrary, nullptr);
}

TEST_F(DriverBindingTest, OneMissingNameRefusesTheWholeLibrary) {
  // The first name, one from between and the last: a gap is noticed wherever it lies in the table.
  for (const char* name : {"DokanInit", "DokanCloseHandle", "DokanNtStatusFromWin32"}) {
    FakeLoader partial;
    partial.missing = {name};
    DriverBinding b(partial, view, volume);
    EXPECT_FALSE(b.LoadDriverLibrary("dokan2.dll")) << name;
    // 25 and not 26: the optional name is not asked for once a required one is missing.
    EXPECT_EQ(partial.lookedUp.size(), 25u) << "every name is still looked up";
    EXPECT_EQ(partial.frees, 1);
    EXPECT_EQ(b.DriverLibrary, nullptr);
    // The addresses that were found are cleared too, so none is left pointing into a freed
    // library.
    for (void* entry : b.EntryPoints) EXPECT_EQ(entry, nullptr);
  }
}

TEST_F(DriverBindingTest, WithoutTheLibraryStartShowsTheInstallMessageAndTheButtonDoesNothing) {
  // The last required name is the one missing, so the others were all found, and still none of
  // them may be called.
  loader.missing = {"DokanNtStatusFromWin32"};
  EXPECT_EQ(Start(), "Please install Dokan version 2.3.1");
  EXPECT_FALSE(binding.DriverReady);
  view.messages.clear();
  binding.ToggleMount();
  binding.UnmountAtShutdown();
  binding.ShutdownDriver();
  EXPECT_TRUE(view.messages.empty());
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(view.caption, "Mount / Unmount Drive");

  loader.missing.clear();
  loader.loadable = false;
  // Here the load itself fails, while above the library loaded but lacked a name; both end in the
  // message the caller passed in.
  DriverBinding unloadable(loader, view, volume);
  EXPECT_FALSE(unloadable.StartDriver("liborbelune-bridge.so", "install the bridge"));
  EXPECT_EQ(view.messages, std::vector<std::string>{"install the bridge"});
}

TEST_F(DriverBindingTest, StartFillsTheRecordsInitialisesAndMounts) {
  EXPECT_EQ(Start(), "");
  EXPECT_TRUE(binding.DriverReady);
  EXPECT_TRUE(binding.DriveMounted);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"Init", "Create"}));

  const DOKAN_OPTIONS& o = binding.DriverOptions;
  EXPECT_EQ(log.options, &o);
  EXPECT_EQ(log.operations, &binding.DriverOperations);
  EXPECT_EQ(o.Version, 231);
  EXPECT_EQ(o.SingleThread, 0);
  EXPECT_EQ(o.Options, DOKAN_OPTION_MOUNT_MANAGER);
  EXPECT_EQ(o.GlobalContext, GlobalContextFor(volume));
  EXPECT_EQ(o.UNCName, nullptr);
  EXPECT_EQ(o.Timeout, 2000u);
  EXPECT_EQ(o.AllocationUnitSize, 4096u);
  EXPECT_EQ(o.SectorSize, 512u);
  EXPECT_EQ(o.VolumeSecurityDescriptorLength, 0u);
  // Compares addresses: the option record points at the binding's own buffer, which therefore has
  // to last as long as the mount. The next line checks the text.
  EXPECT_EQ(o.MountPoint, binding.MountPointText);
  EXPECT_EQ(std::u16string(binding.MountPointText), u"R:\\");
  EXPECT_EQ(log.mountPointAtCreate, u"R:\\");

  // 24 entries; FindFilesWithPattern alone stays empty.
  auto* slots = reinterpret_cast<void* const*>(&binding.DriverOperations);
  // Reads the table as a plain array of pointers; the comparison holds only if slot 8 is empty and
  // each other slot is filled.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(slots[i] == nullptr, i == 8) << "slot " << i;

  EXPECT_EQ(std::u16string(volume.VolumeLabel), u"OrbeLune");
  EXPECT_EQ(volume.MountHandle.load(), 0x1000u);
  EXPECT_EQ(view.caption, "Unmount Drive");
  EXPECT_EQ(view.note, "");
}

// The FUSE bridge's own mount carries the POSIX table as well; the result
// codes and everything else are the same.
TEST_F(DriverBindingTest, ALibraryWithThePosixMountIsGivenTheTable) {
  loader.exportsPosix = true;
  EXPECT_EQ(Start(), "");
  EXPECT_TRUE(binding.DriveMounted);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"Init", "PosixCreate"}));
  EXPECT_EQ(log.operations, &binding.DriverOperations);
  ASSERT_EQ(log.posix, &binding.PosixOperations);
  EXPECT_EQ(log.posix->Size, sizeof(ORBELUNE_POSIX_OPERATIONS));
  EXPECT_EQ(log.posix->GetPosixAttributes, &GetPosixAttributes);
  EXPECT_EQ(log.posix->DeleteFilePosix, &DeleteFilePosix);

  // Unmounts and mounts again, to show that the POSIX mount is used for later mounts and not just
  // for the one at start.
  binding.ToggleMount();
  binding.ToggleMount();
  EXPECT_EQ(log.calls.back(), "PosixCreate");
  binding.UnmountAtShutdown();
  binding.UnloadDriverLibrary();
  // Unloading clears the optional entry along with the library it came from.
  EXPECT_EQ(binding.PosixCreateFileSystem, nullptr);
}

TEST_F(DriverBindingTest, EachMountResultHasItsMessage) {
  const std::vector<std::pair<int, std::string>> cases = {
      {-1, "Error"},
      {-2, "Bad Drive letter"},
      {-3, "Can't install driver"},
      {-4, "Driver something wrong, maybe target is used"},
      {-5, "Can't assign a drive letter"},
      {-6, "Mount point error"},
      {-7, "Version error"},
      {1, ""},
      {-8, ""},
  };
  for (const auto& [result, text] : cases) {
    // Each round has its own log, view and binding, so one result cannot colour the next. The log
    // is declared before the binding and so outlives it.
    LibraryLog fresh;
    fresh.createResult = result;
    gLog = &fresh;
    RecordingView v;
    FakeLoader l;
    DriverBinding b(l, v, volume);
    b.StartDriver("dokan2.dll", "install");
    // The results 1 and -8 have no text and show nothing, yet they count as failures below: only
    // DOKAN_SUCCESS makes a mount.
    EXPECT_EQ(v.messages,
              text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text})
        << result;
    EXPECT_FALSE(b.DriveMounted);
    EXPECT_EQ(volume.MountHandle.load(), 0u);
    EXPECT_EQ(v.caption, "Mount / Unmount Drive");
  }
}

TEST_F(DriverBindingTest, ToggleUnmountsTheOldPointReleasesTheInstanceAndMountsTheNewOne) {
  Start();
  view.point = u"S:\\";  // changed while mounted: the unmount still names R
  binding.ToggleMount();
  EXPECT_FALSE(binding.DriveMounted);
  EXPECT_EQ(volume.MountHandle.load(), 0u);
  EXPECT_EQ(view.caption, "Mount Drive");
  EXPECT_EQ(log.removed, std::vector<std::u16string>{u"R:\\"});
  EXPECT_EQ(log.calls.back(), "Close " + std::to_string(0x1000));

  binding.ToggleMount();
  EXPECT_TRUE(binding.DriveMounted);
  EXPECT_EQ(log.mountPointAtCreate, u"S:\\");
  // The second instance has its own handle, so the volume must take the new one and not keep
  // 0x1000.
  EXPECT_EQ(volume.MountHandle.load(), 0x1001u);
  EXPECT_EQ(view.caption, "Unmount Drive");

  // A mount point longer than the buffer is cut, and stays terminated.
  binding.ToggleMount();
  view.point = std::u16string(5000, u'x');
  binding.ToggleMount();
  // 5000 units are cut to 4095, which leaves one place for the terminator.
  EXPECT_EQ(std::u16string(binding.MountPointText).size(), 4095u);
}

// The Linux program's part: its own option bit, its check of the mount point,
// its failure texts, and a mount that went away from outside.
TEST_F(DriverBindingTest, ProgramOptionsChecksTextsAndAnOutsideUnmount) {
  view.refuse = true;
  binding.StartDriver("liborbelune-bridge.so", "install", BRIDGE_OPTION_ALLOW_OTHER);
  // The caller's bit is added to the standard option and does not replace it.
  EXPECT_EQ(binding.DriverOptions.Options, DOKAN_OPTION_MOUNT_MANAGER | BRIDGE_OPTION_ALLOW_OTHER);
  EXPECT_EQ(log.calls, std::vector<std::string>{"Init"}) << "a refused point is not tried";
  EXPECT_FALSE(binding.DriveMounted);

  view.refuse = false;
  // A text from the view takes the place of the binding's own, which for this result would be
  // "Can't assign a drive letter".
  view.failureText = "no /dev/fuse";
  log.createResult = DOKAN_MOUNT_ERROR;
  binding.ToggleMount();
  EXPECT_EQ(view.messages, std::vector<std::string>{"no /dev/fuse"});

  log.createResult = DOKAN_SUCCESS;
  binding.ToggleMount();
  ASSERT_TRUE(binding.DriveMounted);
  // A refused unmount leaves the mount and its instance alone; shutdown
  // unmounts all the same.
  view.keepMounted = true;
  // Emptied so that the check below sees the refused toggle alone: the view is asked before
  // anything is removed or closed.
  log.calls.clear();
  binding.ToggleMount();
  EXPECT_TRUE(binding.DriveMounted);
  EXPECT_TRUE(log.calls.empty());
  // The failed attempt before used up no handle, so this mount is still the first instance.
  EXPECT_EQ(volume.MountHandle.load(), 0x1000u);
  view.keepMounted = false;
  EXPECT_FALSE(binding.NoticeOutsideUnmount());  // still serving
  log.running = false;
  log.calls.clear();
  EXPECT_TRUE(binding.NoticeOutsideUnmount());
  // The instance is closed but no mount point is removed, since the mount is already gone.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"Running?", "Close " + std::to_string(0x1000)}));
  EXPECT_FALSE(binding.DriveMounted);
  EXPECT_TRUE(binding.UnmountedFromOutside);
  EXPECT_EQ(volume.MountHandle.load(), 0u);
  EXPECT_EQ(view.caption, "Mount Drive");
  // With no drive mounted any more there is nothing to notice, so a caller may ask again and
  // again.
  EXPECT_FALSE(binding.NoticeOutsideUnmount()) << "noticed once";

  binding.ToggleMount();  // mounts again; nothing to remove first
  EXPECT_TRUE(binding.DriveMounted);
  EXPECT_FALSE(binding.UnmountedFromOutside);
  // This list was not emptied along the way, so it shows that no step of the whole test removed a
  // mount point.
  EXPECT_TRUE(log.removed.empty());
}

TEST_F(DriverBindingTest, ShutdownUnmountsThenShutsTheLibraryDownOnce) {
  Start();
  binding.UnmountAtShutdown();
  binding.ShutdownDriver();
  // The second round must add nothing to the log: the first one cleared both DriveMounted and
  // DriverReady.
  binding.UnmountAtShutdown();
  binding.ShutdownDriver();
  // The order is fixed: the mount point is removed, then its instance closed, and the library is
  // shut down last.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"Init", "Create", "Remove",
                                                 "Close " + std::to_string(0x1000), "Shutdown"}));
  EXPECT_FALSE(binding.DriveMounted);
  EXPECT_FALSE(binding.DriverReady);
  EXPECT_EQ(volume.MountHandle.load(), 0u);
}

}  // namespace
}  // namespace orbelune
