// The system's own library loader, for tests that use the real OpenCL runtime.
#pragma once

#ifdef _WIN32
#include "platform/win32/library_loader_win32.h"
#else
#include "platform/posix/library_loader_posix.h"
#endif

namespace orbelune::test {

#ifdef _WIN32
using SystemLibraryLoader = Win32LibraryLoader;
#else
using SystemLibraryLoader = PosixLibraryLoader;
#endif

}  // namespace orbelune::test
