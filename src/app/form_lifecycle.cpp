// Start and stop of the program: the start order, the fatal start failures,
// and the two teardown paths with the flags that keep them from running twice.
#include "app/form_vram.h"
#include "store/store_settings.h"

namespace orbelune {

namespace {
constexpr uint32_t kUnmountPauseMs = 1000;
constexpr uint32_t kShutdownPauseMs = 40;
}  // namespace

TFormVRAM::TFormVRAM(const AppSeams& seams, const LaunchOptions& options)
    : Store(seams.Cl, seams.Os, seams.View),
      Tree(Store, seams.Os),
      DriveVolume(Tree),
      Binding(seams.Loader, seams.View, DriveVolume),
      os_(seams.Os),
      view_(seams.View),
      settings_(seams.Settings),
      drives_(seams.Drives),
      path_(seams.Path),
      options_(options) {
  Tree.AccessTimes = options.AccessTimes;
}

TFormVRAM::~TFormVRAM() {
  // A shell that never destroyed its panel still gives everything back.
  if (created_) FormDestroy();
}

StoreOptions TFormVRAM::StoreOptionsForRun() {
  StoreOptions o;
  o.BigBuffer = options_.BigBuffer.value_or(view_.BigBufferChecked());
  o.MaxVramPercent = options_.MaxVramPercent.value_or(view_.SpinEditMaxValue());
  // A stored share other than the default was chosen as much as one given
  // for this run; the default on a device that shares host memory takes at
  // most half of that memory, as tmpfs does.
  o.PercentChosen = options_.MaxVramPercent.has_value() || o.MaxVramPercent != kDefaultVramPercent;
  o.SharedMemoryLimit = os_.PhysicalMemoryBytes() / 2;
  o.GpuIndex = options_.GpuIndex.value_or(Store.GpuIndex);
  o.AnyDeviceType = options_.AnyDeviceType;
  o.MaxDeviceBytes = options_.MaxDeviceBytes;
  if (options_.DriveBytesCap != 0) {
    // One chunk per slot and per device buffer, one buffer kept spare; never
    // less than one buffer, as 0 would mean no cap at all.
    const uint64_t slots = SlotCountFor(o.BigBuffer);
    const uint64_t chunks = options_.DriveBytesCap / ChunkSize;
    o.MaxDeviceBytes = (chunks > slots ? chunks - slots + 1 : 1) * ChunkSize;
  }
  return o;
}

bool TFormVRAM::FormCreate() {
  PanelShown = false;
  StoreErrorText.clear();
  Store.AccessCount = 0;
  view_.SetDriveLetterNote("");

  LoadSettings();

  const StoreOptions storeOptions = StoreOptionsForRun();
  Store.SlotCount = SlotCountFor(storeOptions.BigBuffer);
  Store.MaxVramPercent = storeOptions.MaxVramPercent;
  Store.GpuIndex = storeOptions.GpuIndex;

  Exiting = false;
  created_ = true;

  Tree.BuildRoot();

  // The store, or the image, has shown its message.
  if (!BeginImageLoad()) return AbortStart();
  if (Store.SetUpStore(storeOptions) != SetupResult::kOk) return AbortStart();
  if (!FinishImageLoad()) return AbortStart();

  Binding.StartDriver(options_.DriverLibraryName.c_str(), options_.InstallMessage,
                      options_.ExtraDriverOptions);
  return true;
}

// Nothing is mounted: give back what exists and let the shell end without
// showing the panel.
bool TFormVRAM::AbortStart() {
  Exiting = true;
  imageLoad_.reset();
  ReleaseAtStop();
  view_.QuitEventLoop(1);
  return false;
}

void TFormVRAM::UnmountForShutdown() {
  if (!Binding.DriveMounted) return;
  Binding.UnmountAtShutdown();
  os_.Sleep(kUnmountPauseMs);
  view_.ProcessMessages();
}

void TFormVRAM::ButtonExitClick() {
  if (Exiting) return;
  // Files are lost whether or not the drive is mounted: an unmounted drive
  // (new letter pending, after a defragmentation) still holds them. With an
  // image they are saved instead, and the warning says so.
  const std::string image = DriveImagePath();
  const std::string text =
      image.empty() ? kExitText : kExitSavesText + image + "; they are not lost.";
  if (!Tree.RootItem.Children.empty() && !view_.AskOkCancel(kExitCaption, text)) return;
  Exiting = true;
  view_.StopTimer();
  UnmountForShutdown();
  SaveImageAtStop();
  if (Binding.DriverReady) {
    Binding.ShutdownDriver();
    os_.Sleep(kShutdownPauseMs);
    Tree.FreeItemTree(&Tree.RootItem);
    Binding.UnloadDriverLibrary();
  }
  Store.ReleaseDeviceObjects();
  view_.QuitEventLoop(imageSaveFailed_ ? 1 : 0);
}

void TFormVRAM::FormDestroy() {
  if (!created_) return;
  Exiting = true;
  view_.StopTimer();
  UnmountForShutdown();
  SaveImageAtStop();  // a log-off is a clean stop too
  if (Binding.DriverReady) {
    Binding.ShutdownDriver();
    Tree.FreeItemTree(&Tree.RootItem);
    Binding.UnloadDriverLibrary();
  }
  ReleaseAtStop();
}

// Device objects, then the tree's leftovers, then the cache slots, once.
void TFormVRAM::ReleaseAtStop() {
  Store.ReleaseDeviceObjects();
  if (!slotsFreed_) {
    // Items left behind without a driver (never mounted) still hold host
    // blocks; the store's extents vanish with it.
    Tree.FreeItemTree(&Tree.RootItem);
    Store.FreeCacheSlots();
    slotsFreed_ = true;
  }
}

TFormVRAM::CloseAction TFormVRAM::FormClose() {
  if (Exiting) return CloseAction::kFree;
  ButtonMinimizeClick();
  return CloseAction::kHide;
}

}  // namespace orbelune
