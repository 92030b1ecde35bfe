// The OpenCL runtime of the system, loaded at run time so that the program
// starts (and says why it cannot go on) on a machine without one.
#pragma once

#include <memory>

#include "core/os_services.h"
#include "store/cl_api.h"

namespace orbelune {

// Never null. When the runtime library or one of its entry points is
// missing, every call fails; GetPlatformIDs answers kClPlatformNotFoundKhr.
// The library comes through `loader`, the platform's own, and is never
// freed. `library` overrides the file name (tests); null means the system's
// own.
std::unique_ptr<ClApi> LoadOpenClRuntime(LibraryLoader& loader, const char* library = nullptr);

}  // namespace orbelune
