// The program's memory as the status report gives it: what the process holds
// resident, and how much of it is neither a device buffer nor a cache slot,
// the part that must come back down when files leave host memory.
//
// Threads: measured on the main thread while the library's threads serve
// requests; it reads only values that are atomic or fixed after set-up.
#pragma once

#include <cstdint>
#include <string>

#include "core/os_services.h"
#include "store/vram_store.h"
#include "tree/file_tree.h"

namespace orbelune {

struct HostMemoryFigures {
  uint64_t Resident = 0;    // the whole process; 0 when the system cannot tell
  uint64_t FileBlocks = 0;  // host blocks held by files
  uint64_t Slots = 0;       // cache slots, as allocated
  uint64_t SlotsResident = 0;
  uint64_t Device = 0;  // device buffers
  // The device keeps its buffers in host memory; DeviceResident is then the
  // part of them resident (pages written since set-up), else 0.
  bool DeviceInHostMemory = false;
  uint64_t DeviceResident = 0;

  // Resident memory outside device buffers and cache slots.
  uint64_t Outside() const {
    const uint64_t known = SlotsResident + DeviceResident;
    return Resident > known ? Resident - known : 0;
  }
};

// deviceWrittenBytes: the pages of device buffers written so far, counted on
// the way to the runtime; used only when the device shares host memory and
// its buffers are not mapped (mapped ones are measured by resident pages).
HostMemoryFigures MeasureHostMemory(const VramStore& store, const FileTree& tree, OsServices& os,
                                    uint64_t deviceWrittenBytes);

// Two lines, host memory then device memory, each ending in a newline.
std::string FormatHostMemory(const HostMemoryFigures& figures);

// The same figures as JSON members, each after a comma, for status --json;
// the resident figures are null when the system cannot tell.
std::string HostMemoryJson(const HostMemoryFigures& figures);

}  // namespace orbelune
