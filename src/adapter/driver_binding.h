// The driver library bound at run time: its 25 entry points, the one option
// record and callback table every mount passes, and the mount toggle.
//
// Threads: everything here runs on the main thread. DriverOptions,
// DriverOperations and MountPointText stay at fixed addresses for the
// object's life because the library keeps their addresses while mounted. The
// callbacks read only the volume's MountHandle, which is atomic.
#pragma once

#include <cstdint>
#include <string>

#include "adapter/callbacks.h"
#include "adapter/mount_view.h"
#include "core/driver_abi.h"
#include "core/os_services.h"

namespace orbelune {

inline constexpr int kDriverEntryCount = 25;
// Looked up in this order; all must be present.
extern const char* const kDriverEntryNames[kDriverEntryCount];

inline constexpr const char* kDriverLibraryWindows = "dokan2.dll";
inline constexpr const char* kInstallMessageWindows = "Please install Dokan version 2.3.1";

// Positions in kDriverEntryNames of the functions the program calls.
enum DriverEntry : int {
  kEntryDokanInit = 0,
  kEntryDokanShutdown = 1,
  kEntryDokanCreateFileSystem = 3,
  kEntryDokanIsFileSystemRunning = 4,
  kEntryDokanCloseHandle = 8,
  kEntryDokanRemoveMountPoint = 10,
};

// The text shown for a result of DokanCreateFileSystem; empty for success and
// for codes the library does not document.
std::string MountResultMessage(int result);

class DriverBinding {
 public:
  DriverBinding(LibraryLoader& loader, MountView& view, Volume& volume);
  ~DriverBinding();
  DriverBinding(const DriverBinding&) = delete;
  DriverBinding& operator=(const DriverBinding&) = delete;

  // True when the library is loaded and all 25 names resolved. A second call
  // while loaded answers true without looking anything up.
  bool LoadDriverLibrary(const char* fileName);
  void UnloadDriverLibrary();

  // Loads the library, fills the label, the option record and the callback
  // table, initialises the library and mounts. Without the library it shows
  // installMessage and the program goes on without a drive (false).
  // extraOptions join the option record's fixed bits (Linux bridge only).
  bool StartDriver(const char* fileName, const std::string& installMessage,
                   uint32_t extraOptions = 0);

  // The mount toggle behind the panel's button.
  void ToggleMount();

  // Whether the mounted volume's instance still serves. When it stopped by
  // itself (unmounted from outside), closes it and takes the unmounted state
  // with every file kept; true only the first time.
  bool NoticeOutsideUnmount();

  // Shutdown steps, in the order the program calls them: take the volume off
  // its mount point, then shut the library down (the caller frees the tree
  // in between as its order asks), then unload.
  void UnmountAtShutdown();
  void ShutdownDriver();

  void* DriverLibrary = nullptr;
  void* EntryPoints[kDriverEntryCount] = {};
  bool DriverReady = false;
  bool DriveMounted = false;
  // The last unmount came from outside; cleared by the next mount.
  bool UnmountedFromOutside = false;
  WCHAR MountPointText[4096] = {};
  DOKAN_OPTIONS DriverOptions{};
  DOKAN_OPERATIONS DriverOperations{};
  // The instance the library returned for the current mount, released after
  // the unmount so that repeated toggles leave nothing behind.
  DOKAN_HANDLE MountInstance = nullptr;

  Volume& TheVolume() { return volume_; }

 private:
  void Unmount();
  template <typename F>
  F Entry(DriverEntry which) const {
    return reinterpret_cast<F>(EntryPoints[which]);
  }

  LibraryLoader& loader_;
  MountView& view_;
  Volume& volume_;
};

}  // namespace orbelune
