/*
 * Loads the driver library through the loader, resolves its entry points into a table and drives
 * one mount at a time through them. StartDriver fills the option record and callback tables,
 * initialises the library and hands over to ToggleMount, which mounts or unmounts according to
 * DriveMounted. The view supplies the mount point, may refuse either step and shows failures. An
 * unmount that happened elsewhere is picked up by NoticeOutsideUnmount. At the end the volume must
 * be unmounted and the library shut down before it is unloaded, since both steps call through the
 * table.
 */
#include "adapter/driver_binding.h"

#include <algorithm>
#include <cstring>

namespace orbelune {

// The DriverEntry values index this list, so a name added or moved here shifts them:
// DokanCloseHandle must stay at position 8.
const char* const kDriverEntryNames[kDriverEntryCount] = {
    "DokanInit",
    "DokanShutdown",
    "DokanMain",
    "DokanCreateFileSystem",
    "DokanIsFileSystemRunning",
    "DokanWaitForFileSystemClosed",
    "DokanRegisterWaitForFileSystemClosed",
    "DokanUnregisterWaitForFileSystemClosed",
    "DokanCloseHandle",
    "DokanUnmount",
    "DokanRemoveMountPoint",
    "DokanIsNameInExpression",
    "DokanVersion",
    "DokanDriverVersion",
    "DokanResetTimeout",
    "DokanOpenRequestorToken",
    "DokanGetMountPointList",
    "DokanReleaseMountPointList",
    "DokanMapKernelToUserCreateFileFlags",
    "DokanNotifyCreate",
    "DokanNotifyDelete",
    "DokanNotifyUpdate",
    "DokanNotifyXAttrUpdate",
    "DokanNotifyRename",
    "DokanNtStatusFromWin32",
};

std::string MountResultMessage(int result) {
  switch (result) {
    case DOKAN_ERROR:
      return "Error";
    case DOKAN_DRIVE_LETTER_ERROR:
      return "Bad Drive letter";
    case DOKAN_DRIVER_INSTALL_ERROR:
      return "Can't install driver";
    case DOKAN_START_ERROR:
      return "Driver something wrong, maybe target is used";
    case DOKAN_MOUNT_ERROR:
      return "Can't assign a drive letter";
    case DOKAN_MOUNT_POINT_ERROR:
      return "Mount point error";
    case DOKAN_VERSION_ERROR:
      return "Version error";
    default:
      return {};
  }
}

DriverBinding::DriverBinding(LibraryLoader& loader, MountView& view, Volume& volume)
    : loader_(loader), view_(view), volume_(volume) {}

DriverBinding::~DriverBinding() {
  UnloadDriverLibrary();
}

bool DriverBinding::LoadDriverLibrary(const char* fileName) {
  // The loaded library stays, even if fileName now differs.
  if (DriverLibrary != nullptr) return true;
  DriverLibrary = loader_.Load(fileName);
  if (DriverLibrary == nullptr) return false;
  bool complete = true;
  // Every name is looked up even after a miss, as the caller's view of the
  // library is all or nothing anyway.
  for (int i = 0; i < kDriverEntryCount; ++i) {
    EntryPoints[i] = loader_.Symbol(DriverLibrary, kDriverEntryNames[i]);
    if (EntryPoints[i] == nullptr) complete = false;
  }
  // A partial table is cleared and the library freed, so a later call starts afresh.
  if (!complete) {
    UnloadDriverLibrary();
    return false;
  }
  // Optional, hence looked up after the completeness check: null only makes ToggleMount use the
  // plain create call.
  PosixCreateFileSystem = reinterpret_cast<POrbeluneCreateFileSystem>(
      loader_.Symbol(DriverLibrary, kPosixCreateFileSystemName));
  return true;
}

void DriverBinding::UnloadDriverLibrary() {
  if (DriverLibrary == nullptr) return;
  // Cleared before the library goes, so no pointer into unloaded code remains.
  std::fill(std::begin(EntryPoints), std::end(EntryPoints), nullptr);
  PosixCreateFileSystem = nullptr;
  loader_.Free(DriverLibrary);
  DriverLibrary = nullptr;
}

bool DriverBinding::StartDriver(const char* fileName, const std::string& installMessage,
                                uint32_t extraOptions) {
  if (!LoadDriverLibrary(fileName)) {
    view_.ShowMessage(installMessage);
    return false;
  }
  std::memset(&DriverOptions, 0, sizeof(DriverOptions));
  DriverOptions.Version = 231;
  // Requests that only read run side by side in the core (the volume's
  // reader/writer lock): let the library call on all its threads.
  DriverOptions.SingleThread = 0;
  DriverOptions.Options = DOKAN_OPTION_MOUNT_MANAGER | extraOptions;
  // Every callback finds the volume through this.
  DriverOptions.GlobalContext = GlobalContextFor(volume_);
  DriverOptions.Timeout = 2000;
  DriverOptions.AllocationUnitSize = 4096;
  DriverOptions.SectorSize = 512;

  static const char16_t kLabel[] = u"OrbeLune";
  std::memset(volume_.VolumeLabel, 0, sizeof(volume_.VolumeLabel));
  // Copies eight letters and the terminator, 18 bytes in all.
  std::memcpy(volume_.VolumeLabel, kLabel, sizeof(kLabel));

  // Slots that FillDriverOperations leaves alone must be null, which tells the library they are
  // not served.
  std::memset(&DriverOperations, 0, sizeof(DriverOperations));
  FillDriverOperations(&DriverOperations);
  FillPosixOperations(&PosixOperations);

  Entry<PDokanInit>(kEntryDokanInit)();
  DriverReady = true;
  // Needs DriverReady set, or it returns at once. A refused or failed mount still lets StartDriver
  // answer true, and the button can try again.
  ToggleMount();
  return true;
}

void DriverBinding::Unmount() {
  Entry<PDokanRemoveMountPoint>(kEntryDokanRemoveMountPoint)(MountPointText);
  // Without this the library keeps one instance per mount until shutdown.
  if (MountInstance != nullptr) {
    Entry<PDokanCloseHandle>(kEntryDokanCloseHandle)(MountInstance);
    MountInstance = nullptr;
  }
  DriveMounted = false;
  volume_.MountHandle.store(0);
  // The library has returned and calls back no more; what the ended mount's
  // handles still held is given back, or deleted files would keep their
  // storage for good.
  volume_.Tree().ReleaseEveryHandle();
}

void DriverBinding::ToggleMount() {
  if (!DriverReady) return;
  if (DriveMounted) {
    // A refusal leaves the mount and its state untouched.
    if (!view_.PrepareUnmount()) return;
    Unmount();
    view_.SetMountButtonCaption("Mount Drive");
    return;
  }
  view_.SetDriveLetterNote("");
  std::u16string point = view_.MountPointFromPanel();
  // Leaves room for the terminator: at most 4095 units are copied, and "M:" gives n = 2 with the
  // zero at index 2.
  size_t n = std::min<size_t>(point.size(), std::size(MountPointText) - 1);
  std::memcpy(MountPointText, point.data(), n * sizeof(WCHAR));
  MountPointText[n] = 0;
  DriverOptions.MountPoint = MountPointText;
  if (!view_.PrepareMountPoint(point)) return;
  // Callbacks may arrive before the create call returns; until the handle is stored below,
  // GetFileInformation reports serial number 0.
  volume_.MountHandle.store(0);
  DOKAN_HANDLE handle = nullptr;
  int result =
      PosixCreateFileSystem != nullptr
          ? PosixCreateFileSystem(&DriverOptions, &DriverOperations, &PosixOperations, &handle)
          : Entry<PDokanCreateFileSystem>(kEntryDokanCreateFileSystem)(&DriverOptions,
                                                                       &DriverOperations, &handle);
  if (result == DOKAN_SUCCESS) {
    MountInstance = handle;
    // The low half becomes the serial number: a handle of 0x7F1200345000 gives 0x00345000.
    volume_.MountHandle.store(reinterpret_cast<uintptr_t>(handle));
    DriveMounted = true;
    UnmountedFromOutside = false;
    view_.SetMountButtonCaption("Unmount Drive");
    return;
  }
  // The view's own text wins, then the general one; if both are empty, nothing is shown.
  // DriveMounted is still false, so the next press tries to mount again.
  std::string message = view_.MountFailureText(result);
  if (message.empty()) message = MountResultMessage(result);
  if (!message.empty()) view_.ShowMessage(message);
}

bool DriverBinding::NoticeOutsideUnmount() {
  // The state cleared below makes the next call stop here, so one outside unmount is reported
  // once.
  if (!DriveMounted || MountInstance == nullptr) return false;
  if (Entry<PDokanIsFileSystemRunning>(kEntryDokanIsFileSystemRunning)(MountInstance)) return false;
  // Nothing to remove: the mount point is gone already.
  Entry<PDokanCloseHandle>(kEntryDokanCloseHandle)(MountInstance);
  MountInstance = nullptr;
  DriveMounted = false;
  UnmountedFromOutside = true;
  volume_.MountHandle.store(0);
  view_.SetMountButtonCaption("Mount Drive");
  return true;
}

void DriverBinding::UnmountAtShutdown() {
  // Goes past the toggle, so the view is not asked and cannot hold up the shutdown.
  if (DriveMounted) Unmount();
}

void DriverBinding::ShutdownDriver() {
  if (!DriverReady) return;
  Entry<PDokanShutdown>(kEntryDokanShutdown)();
  // From here ToggleMount does nothing, and a second shutdown call returns early.
  DriverReady = false;
}

}  // namespace orbelune
