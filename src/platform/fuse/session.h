// The life of the bridge's instances, behind the exported functions: the
// library's init count, mounting (a FUSE session and its serving threads),
// stopping and closing.
//
// Threads: every function here may be called from any thread, also from a
// callback on a serving thread (an instance closed from one of its own
// serving threads ends, and is freed, when its first serving thread
// finishes).
#pragma once

#include <cstdint>

#include "core/driver_abi.h"
#include "core/posix_abi.h"

namespace orbelune::bridge {

void InitLibrary();
// The last matching shutdown closes every instance left.
void ShutdownLibrary();

// A driver-library result code; *handle is the new instance, or null. posix:
// the volume's POSIX table, or null for a volume without one.
int CreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations,
                     const ORBELUNE_POSIX_OPERATIONS* posix, DOKAN_HANDLE* handle);
// Asks the instance mounted at the point (as given or resolved) to stop.
bool RemoveMountPoint(const WCHAR* mountPoint);
// Stops the instance if needed, waits for its serving threads (unless called
// from one) and lets it go.
void CloseInstance(DOKAN_HANDLE handle);
bool IsRunning(DOKAN_HANDLE handle);
// True when the instance has stopped within the time (0xFFFFFFFF waits on).
bool WaitForStop(DOKAN_HANDLE handle, uint32_t milliseconds);

}  // namespace orbelune::bridge
