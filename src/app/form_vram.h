// The program object: the control panel's logic with every start and stop
// step, the settings, the window messages, the status line and the
// defragmenter, over the store, the tree, the volume and the driver binding
// it owns. The program shells (Windows window, Linux daemon) create one and
// forward events; tests create one fresh over simulated seams.
//
// Threads: every member runs on the main thread. The library's threads touch
// only the store and the tree through the callbacks while the volume is
// mounted; what they share with this object is safe on its own (AccessCount
// atomic, free totals under the store's lock, CoarseNow atomic), and their
// failure reports reach NoteStoreReport through the OsServices mailbox (Linux)
// or the window queue and WndProc (Windows). The panel's image saves run on
// the main thread too (its timer or menu) and hold the volume's lock
// exclusive while they read the tree, so requests wait meanwhile; counting
// open items holds it shared (docs/architecture.md, "Locks"). After a lost
// device is made again, the main thread reloads lost files from the image
// (ReloadFromImage): it holds the volume's lock exclusive for each step that
// touches the tree or the store and lets it go for every read of the image
// file, keeping a handle reference on each file meanwhile so that no delete
// frees it under the work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/callbacks.h"
#include "adapter/driver_binding.h"
#include "app/host_memory.h"
#include "app/panel_view.h"
#include "app/settings_seams.h"
#include "core/durable_files.h"
#include "core/os_services.h"
#include "image/drive_image.h"
#include "image/image_saver.h"
#include "store/cl_api.h"
#include "store/vram_store.h"
#include "tree/file_tree.h"

namespace orbelune {

inline constexpr uint32_t WM_APP = 0x8000;
inline constexpr uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr uint64_t kPbtApmSuspend = 0x4;
inline constexpr uint64_t kPbtApmResumeAutomatic = 0x12;

struct AppSeams {
  ClApi& Cl;
  OsServices& Os;
  PanelView& View;
  SettingsStore& Settings;
  DriveProbe& Drives;
  ProgramPath& Path;
  LibraryLoader& Loader;
};

// What a program shell decides for one run. The optional values override the
// stored settings for this run only; they are never saved.
struct LaunchOptions {
  std::string DriverLibraryName = kDriverLibraryWindows;
  std::string InstallMessage = kInstallMessageWindows;
  // Bits added to the driver library's option word (the Linux bridge's own).
  uint32_t ExtraDriverOptions = 0;
  bool AnyDeviceType = false;
  // When access times move; Windows counts every read and write.
  AccessTimeRule AccessTimes = AccessTimeRule::kEveryAccess;
  uint64_t MaxDeviceBytes = 0;
  // A cap on the whole drive (cache slots and device buffers, less the spare
  // buffer); 0 = none. Turned into MaxDeviceBytes once the slot count is
  // known, since the big-buffer setting may come from the stored settings.
  uint64_t DriveBytesCap = 0;
  std::optional<bool> BigBuffer;
  std::optional<int32_t> MaxVramPercent;
  std::optional<int32_t> GpuIndex;
  // A drive image (UTF-8 path; empty: none), read and written through
  // ImageFiles. Loaded before the first mount; it must exist, unless
  // SaveImageAtStop is set: then it is loaded only when it exists, and the
  // drive is saved to it at a clean stop.
  std::string ImagePath;
  bool SaveImageAtStop = false;
  // With SaveImageAtStop: the drive is also saved to ImagePath this often
  // while it runs (the program's main loop asks SaveImageIfDue); 0: never.
  uint64_t SaveEveryMs = 0;
  DurableFiles* ImageFiles = nullptr;
  // The Windows program has no other place for them: the image (when no
  // ImagePath is given) and the save interval come from the stored
  // settings, "ImageFile" and "ImageSaveSeconds".
  bool ImageFromSettings = false;
  // True when a path lies on the drive itself. A save there while the drive
  // is mounted would write through the drive while it keeps requests
  // waiting, and so wait for ever: it is refused. Unset: never.
  std::function<bool(const std::string& path)> ImagePathOnDrive;
  // Where long loads and saves show how far they are; null: nowhere. Called
  // from the thread that loads or saves.
  ProgressOutput* ImageProgress = nullptr;
  // The bytes of device buffers written so far (whole pages), for the memory
  // figures of a device that keeps its buffers in host memory. Unset: 0.
  std::function<uint64_t()> DeviceWrittenBytes;
};

// Texts the panel shows.
inline constexpr char kRestartMessage[] =
    "A restart is required for this setting change to take effect!";
inline constexpr char kRemountNote[] = "Remount drive to apply drive letter";
inline constexpr char kTrayMessage[] =
    "Orbelune has minimized to the system notification area on the taskbar";
inline constexpr char kExitCaption[] = "Exit warning";
inline constexpr char kExitText[] =
    "If you have any temporary file stored in RAM, Exit will abolish them.";
// With a drive image the files are not lost: the text names the image.
inline constexpr char kExitSavesText[] = "Exit will save the drive's files to its image ";
inline constexpr char kNotFragmented[] = "Orbelune is not fragmented";
inline constexpr char kDefragCaption[] = "Unmount warning";
inline constexpr char kDefragText[] =
    "Defragmenting will temporary unmount the Orbelune and mount again when finished.";
inline constexpr char kDefragFailed[] =
    "Defragmenting stopped: the video memory could not be read or written. "
    "Files not yet moved keep their place.";

class TFormVRAM {
 public:
  // The seams must outlive the object: its destructor still tears down
  // through them when the shell never called FormDestroy.
  TFormVRAM(const AppSeams& seams, const LaunchOptions& options);
  ~TFormVRAM();
  TFormVRAM(const TFormVRAM&) = delete;
  TFormVRAM& operator=(const TFormVRAM&) = delete;

  // Start and stop. FormCreate answers false after a fatal start failure:
  // its message has been shown, nothing was mounted, everything created so
  // far is released, and the shell must end without showing the panel.
  bool FormCreate();
  void ButtonExitClick();
  // The panel's destruction and the log-off hook; safe to run more than once.
  void FormDestroy();
  enum class CloseAction { kHide, kFree };
  // kHide: the panel has been hidden (FormHide ran); kFree: destroy it.
  CloseAction FormClose();

  // Settings.
  void LoadSettings();
  void SaveSettings();
  void EditDriveLetterEditingDone();
  void CheckBoxBigBufferClick();
  void SpinEditMaxEditingDone();
  void ComboBoxGPUEditingDone();

  // What the program does, whichever program asks: the Windows panel maps
  // its clicks, timer and messages onto these, the Linux program its
  // signals, commands and main loop.
  //
  // ToggleMount mounts an unmounted drive and unmounts a mounted one.
  // RefreshStatus refreshes the status line and restarts the load period.
  // ShowPanel shows a hidden panel and brings it to the front.
  // NoteStoreReport takes a store's report of a failed transfer
  // (kReportWriteBackFailed, kReportFetchFailed, with the OpenCL code): the
  // status shows it from then on, in StoreErrorText.
  void ToggleMount();
  void RefreshStatus();
  void ShowPanel();
  void NoteStoreReport(uint64_t report, int32_t code);

  // The Windows panel's messages. WndProc answers true when it handled the
  // message itself (the shell then does not pass it on).
  bool WndProc(uint32_t message, uint64_t wParam, int64_t lParam);
  void ButtonMinimizeClick();
  void FormHide();
  void FormShow();
  void ButtonHelpClick();

  // The status line as RefreshStatus would show it, changing nothing.
  std::string StatusLineNow() const;
  // The device (form_device.cpp). WatchDevice runs with each status tick:
  // once a minute it checks the canary; with the device lost it says so in
  // the status and makes the device again, backing off from one second to
  // a minute between tries. Sleep and wake come from the system (the
  // Windows power messages, the Linux sleep hook through the control
  // socket): before sleep the drive saves its image when it has one; after
  // wake the canary is checked at once.
  void WatchDevice();
  void PrepareForSleep();
  void ResumedFromSleep();
  // The files the device took with it at the last loss, for the status.
  // With a drive image, those its last save held are reloaded from it;
  // RolledBackFiles names the ones that had changed since (their handles
  // opened before then fail until closed, see tfileitem::Superseded).
  std::vector<std::string> LostFiles;
  std::vector<std::string> RolledBackFiles;
  // The program's host memory apart from its device memory, now.
  HostMemoryFigures HostMemoryNow() const;

  // Defragmenter. It unmounts a mounted drive while it works, when there is
  // anything to compact; every handle open on the drive then fails.
  void ButtonDefragClick();
  bool DefragUnmounts() const;
  // The files and directories with open handles on the drive now.
  size_t OpenItemsNow();

  // Drive images (form_image.cpp). SaveImage writes the drive to path now;
  // requests wait meanwhile. *report is the sentence for the user either way.
  bool SaveImage(const std::string& path, std::string* report);
  // In image mode (SaveImageAtStop) the drive's own image, else empty.
  std::string DriveImagePath() const {
    return options_.SaveImageAtStop ? options_.ImagePath : std::string();
  }
  // Saves to the drive's image when SaveEveryMs has passed since the last
  // save; false with *report when it was due and failed.
  bool SaveImageIfDue(std::string* report);
  // Milliseconds until then (UINT64_MAX: never), for the main loop's wait.
  uint64_t MsUntilImageSave() const;
  // The panel's saves: at once (the tray's "Save now") or when due (its
  // timer). The outcome goes to the status line and stays in the tray hint.
  void SaveImageFromPanel(bool now);
  // The save at stop failed: the program ends with status 1.
  bool ImageSaveFailed() const { return imageSaveFailed_; }
  // What the last image load or save at start or stop did, for the shell.
  std::string ImageNote;
  // What the panel's last save did; empty: none yet. Main thread only.
  std::string PanelSaveNote;

  // State, named as the panel's logic names it.
  bool Exiting = false;
  bool PanelShown = false;
  bool SettingsChanged = false;
  bool ToldAboutTray = false;
  std::string StoreErrorText;
  std::u16string ProgramDir = u".";
  std::u16string HelpFilePath;

  VramStore Store;
  FileTree Tree;
  Volume DriveVolume;
  DriverBinding Binding;

 private:
  void ApplyStartSetting(int32_t value, int32_t* current);
  void LoadImageSettings();
  bool AbortStart();
  bool BeginImageLoad();
  bool FinishImageLoad();
  void SaveImageAtStop();
  void ReleaseAtStop();
  void UnmountForShutdown();
  // After the device is made again: reloads the lost files the image's last
  // save holds, taking the volume's lock for each step but never across a
  // disk read; fills RolledBackFiles and answers how many came back
  // unchanged.
  size_t ReloadFromImage();
  StoreOptions StoreOptionsForRun();

  OsServices& os_;
  PanelView& view_;
  SettingsStore& settings_;
  DriveProbe& drives_;
  ProgramPath& path_;
  LaunchOptions options_;
  bool created_ = false;
  bool slotsFreed_ = false;
  // Set once the start has loaded (or found no) image, so that a failed
  // start never overwrites a good image with an empty drive.
  bool imageSaveArmed_ = false;
  bool imageSaveFailed_ = false;
  // An image whose records are in the tree, its content still to come once
  // the store is set up.
  std::unique_ptr<ImageLoader> imageLoad_;
  // Device watch, main thread only: tick of the next canary check (0: not
  // yet scheduled), of the next try at a lost device, and the wait after it.
  uint64_t nextCanaryCheck_ = 0;
  uint64_t nextRecovery_ = 0;
  uint64_t recoveryDelay_ = 0;
  // Saves to ImagePath in image mode, adding only what changed (main
  // thread; the tree under DriveVolume.Lock, exclusive, while it copies).
  std::unique_ptr<ImageSaver> imageSaver_;
  uint64_t nextImageSaveMs_ = 0;  // tick of the next save by the clock; 0: none due
};

}  // namespace orbelune
