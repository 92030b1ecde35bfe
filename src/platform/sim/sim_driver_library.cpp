/*
 * Serves a mount inside the process: Symbol hands out plain functions under the driver library's
 * export names, and the working ones forward through gLibrary to the one SimDriverLibrary.
 * CreateFileSystem builds a SimDriver, RemoveMountPoint ends the mount but keeps that driver, and
 * CloseHandle destroys it. driver_ and unmounted_ together tell the three states apart: no
 * instance, mounted, and unmounted but not yet closed.
 */
#include "platform/sim/sim_driver_library.h"

#include <cassert>
#include <string_view>

namespace orbelune {

namespace {

// The entry points use this without a null check, so they may run only while a SimDriverLibrary
// lives.
SimDriverLibrary* gLibrary = nullptr;

void ORBELUNE_API EntryInit() {}
void ORBELUNE_API EntryShutdown() {}

int ORBELUNE_API EntryCreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations,
                                       DOKAN_HANDLE* handle) {
  return gLibrary->CreateFileSystem(options, operations, handle);
}

BOOL ORBELUNE_API EntryRemoveMountPoint(const WCHAR*) {
  gLibrary->RemoveMountPoint();
  return 1;
}

void ORBELUNE_API EntryCloseHandle(DOKAN_HANDLE handle) {
  gLibrary->CloseHandle(handle);
}

// The functions the program never calls.
void ORBELUNE_API EntryUnused() {}

}  // namespace

SimDriverLibrary::SimDriverLibrary() {
  assert(gLibrary == nullptr && "one simulated driver library at a time");
  gLibrary = this;
}

SimDriverLibrary::~SimDriverLibrary() {
  if (driver_ != nullptr) CloseHandle(driver_.get());
  gLibrary = nullptr;
}

void* SimDriverLibrary::Load(const char*) {
  return this;
}

void* SimDriverLibrary::Symbol(void*, const char* name) {
  const std::string_view n = name;
  if (n == "DokanInit") return reinterpret_cast<void*>(&EntryInit);
  if (n == "DokanShutdown") return reinterpret_cast<void*>(&EntryShutdown);
  if (n == "DokanCreateFileSystem") return reinterpret_cast<void*>(&EntryCreateFileSystem);
  if (n == "DokanRemoveMountPoint") return reinterpret_cast<void*>(&EntryRemoveMountPoint);
  if (n == "DokanCloseHandle") return reinterpret_cast<void*>(&EntryCloseHandle);
  // The Windows library has none of the Linux bridge's extra exports.
  if (!n.starts_with("Dokan")) return nullptr;
  return reinterpret_cast<void*>(&EntryUnused);
}

void SimDriverLibrary::Free(void*) {}

int SimDriverLibrary::CreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations,
                                       DOKAN_HANDLE* handle) {
  *handle = nullptr;
  // One instance at a time, as the program mounts.
  if (driver_ != nullptr) return DOKAN_MOUNT_ERROR;
  driver_ = std::make_unique<SimDriver>(*operations, options->GlobalContext);
  unmounted_ = false;
  driver_->Mounted(options->MountPoint != nullptr ? options->MountPoint : u"");
  *handle = driver_.get();
  return DOKAN_SUCCESS;
}

void SimDriverLibrary::RemoveMountPoint() {
  // Makes a second call do nothing, so removing the mount point and then closing the instance
  // unmounts once.
  if (driver_ == nullptr || unmounted_) return;
  driver_->Unmount(handlesAtUnmount);
  unmounted_ = true;
}

void SimDriverLibrary::CloseHandle(DOKAN_HANDLE handle) {
  if (driver_ == nullptr || handle != driver_.get()) return;
  // Must come before the reset: SimDriver's destructor closes what is still open with Cleanup and
  // CloseFile, which would defeat kLeftOpen.
  RemoveMountPoint();
  driver_.reset();
}

}  // namespace orbelune
