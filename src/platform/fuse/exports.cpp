// The driver library for Linux: the 25 exported functions of the Windows
// library, with its names and shapes, served through libfuse3, and one more
// for volumes that keep POSIX attributes. The bridge
// plays the Windows I/O manager for the volume's callbacks: each FUSE request
// becomes the callback sequence Windows would send (requests.cpp), through the
// shared I/O-manager client, on the serving threads of each mount
// (session.cpp).
//
// Threads: the caller's thread (the program's main thread) runs these.
#include <cstdint>

#include "core/driver_abi.h"
#include "core/posix_abi.h"
#include "platform/fuse/session.h"

using namespace orbelune;

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

BRIDGE_EXPORT void DokanInit() {
  bridge::InitLibrary();
}

BRIDGE_EXPORT void DokanShutdown() {
  try {
    bridge::ShutdownLibrary();
  } catch (...) {
  }
}

BRIDGE_EXPORT int DokanCreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations,
                                        DOKAN_HANDLE* handle) {
  try {
    return bridge::CreateFileSystem(options, operations, nullptr, handle);
  } catch (...) {
    return DOKAN_START_ERROR;
  }
}

// Beyond the Windows library's names: the same mount for a volume that also
// keeps modes, owners and POSIX item types (core/posix_abi.h).
BRIDGE_EXPORT int OrbeluneCreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations,
                                           const ORBELUNE_POSIX_OPERATIONS* posix,
                                           DOKAN_HANDLE* handle) {
  try {
    return bridge::CreateFileSystem(options, operations, posix, handle);
  } catch (...) {
    return DOKAN_START_ERROR;
  }
}

BRIDGE_EXPORT BOOL DokanRemoveMountPoint(const WCHAR* mountPoint) {
  try {
    return bridge::RemoveMountPoint(mountPoint) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

BRIDGE_EXPORT void DokanCloseHandle(DOKAN_HANDLE handle) {
  try {
    bridge::CloseInstance(handle);
  } catch (...) {
  }
}

BRIDGE_EXPORT BOOL DokanIsFileSystemRunning(DOKAN_HANDLE handle) {
  return bridge::IsRunning(handle) ? 1 : 0;
}

// 0 when the file system has stopped, 258 (a wait timeout) otherwise.
BRIDGE_EXPORT uint32_t DokanWaitForFileSystemClosed(DOKAN_HANDLE handle, uint32_t milliseconds) {
  return bridge::WaitForStop(handle, milliseconds) ? 0 : 258;
}

BRIDGE_EXPORT int DokanMain(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations) {
  DOKAN_HANDLE handle = nullptr;
  int result = DokanCreateFileSystem(options, operations, &handle);
  if (result != DOKAN_SUCCESS) return result;
  DokanWaitForFileSystemClosed(handle, 0xFFFFFFFFu);
  DokanCloseHandle(handle);
  return DOKAN_SUCCESS;
}

// The remaining functions answer as a library without the feature would.
BRIDGE_EXPORT BOOL DokanRegisterWaitForFileSystemClosed(DOKAN_HANDLE, void*, void*, uint32_t) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanUnregisterWaitForFileSystemClosed(DOKAN_HANDLE, BOOL) {
  return 0;
}
// Drive letters do not exist here.
BRIDGE_EXPORT BOOL DokanUnmount(WCHAR) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanIsNameInExpression(const WCHAR*, const WCHAR*, BOOL) {
  return 0;
}
BRIDGE_EXPORT uint32_t DokanVersion() {
  return 231;
}
// No kernel driver of its own: FUSE serves in its place.
BRIDGE_EXPORT uint32_t DokanDriverVersion() {
  return 0;
}
BRIDGE_EXPORT BOOL DokanResetTimeout(uint32_t, DOKAN_FILE_INFO*) {
  return 0;
}
BRIDGE_EXPORT void* DokanOpenRequestorToken(DOKAN_FILE_INFO*) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
}
BRIDGE_EXPORT void* DokanGetMountPointList(BOOL, uint32_t* count) {
  if (count != nullptr) *count = 0;
  return nullptr;
}
BRIDGE_EXPORT void DokanReleaseMountPointList(void*) {}
BRIDGE_EXPORT void DokanMapKernelToUserCreateFileFlags(
    uint32_t desiredAccess, uint32_t fileAttributes, uint32_t, uint32_t createDisposition,
    uint32_t* outDesiredAccess, uint32_t* outFlagsAndAttributes, uint32_t* outCreationDisposition) {
  if (outDesiredAccess != nullptr) *outDesiredAccess = desiredAccess;
  if (outFlagsAndAttributes != nullptr) *outFlagsAndAttributes = fileAttributes;
  if (outCreationDisposition != nullptr) {
    // CREATE_NEW 1, CREATE_ALWAYS 2, OPEN_EXISTING 3, OPEN_ALWAYS 4, TRUNCATE_EXISTING 5.
    static const uint32_t kUser[] = {2, 3, 1, 4, 5, 2};
    *outCreationDisposition = createDisposition < 6 ? kUser[createDisposition] : 0;
  }
}
BRIDGE_EXPORT BOOL DokanNotifyCreate(DOKAN_HANDLE, const WCHAR*, BOOL) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanNotifyDelete(DOKAN_HANDLE, const WCHAR*, BOOL) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanNotifyUpdate(DOKAN_HANDLE, const WCHAR*) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanNotifyXAttrUpdate(DOKAN_HANDLE, const WCHAR*) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanNotifyRename(DOKAN_HANDLE, const WCHAR*, const WCHAR*, BOOL, BOOL) {
  return 0;
}
BRIDGE_EXPORT NTSTATUS DokanNtStatusFromWin32(uint32_t error) {
  switch (error) {
    case 0:
      return STATUS_SUCCESS;
    case 2:  // file not found
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case 3:  // path not found
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case 5:  // access denied
      return STATUS_ACCESS_DENIED;
    case 80:   // file exists
    case 183:  // already exists
      return STATUS_OBJECT_NAME_COLLISION;
    case 112:  // disk full
      return STATUS_DISK_FULL;
    case 145:  // directory not empty
      return STATUS_DIRECTORY_NOT_EMPTY;
    default:
      return Status(0xC0000001);  // unsuccessful
  }
}
