// The driver library in this process, for tests of what the program does
// around a mount: a library loader whose entry points serve each mount
// through a SimDriver on the option record and callback table the mount
// passed. When a mount ends, the handles still open are left without
// Cleanup or CloseFile, as the driver library leaves them once its instance
// is closed, or ended first, as the FUSE bridge ends them.
//
// Threads: one test thread. The entry points are plain functions that reach
// the library through one process-wide pointer, so one exists at a time.
#pragma once

#include <memory>

#include "core/os_services.h"
#include "platform/sim/sim_driver.h"

namespace orbelune {

class SimDriverLibrary : public LibraryLoader {
 public:
  SimDriverLibrary();
  // Ends a mount still running, as DokanCloseHandle would.
  ~SimDriverLibrary() override;
  SimDriverLibrary(const SimDriverLibrary&) = delete;
  SimDriverLibrary& operator=(const SimDriverLibrary&) = delete;

  void* Load(const char* fileName) override;
  // Every one of the library's names resolves.
  void* Symbol(void* module, const char* name) override;
  void Free(void* module) override;

  // The driver serving the mounted instance; null while none is mounted.
  SimDriver* Mounted() const { return driver_.get(); }

  // What becomes of the handles still open when a mount ends.
  SimDriver::OpenHandlesAtUnmount handlesAtUnmount = SimDriver::OpenHandlesAtUnmount::kLeftOpen;

  // The entry points' work.
  int CreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations, DOKAN_HANDLE* handle);
  void RemoveMountPoint();
  void CloseHandle(DOKAN_HANDLE handle);

 private:
  std::unique_ptr<SimDriver> driver_;
  bool unmounted_ = false;  // the mount point is gone, the instance not yet closed
};

}  // namespace orbelune
