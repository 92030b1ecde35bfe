/*
 * Takes one measurement of the process's memory and turns it into text for people or JSON for
 * programs. MeasureHostMemory walks the store's cache slots and device buffers, asks the system
 * how much of them is resident, and fills one HostMemoryFigures. Both formatters only read that
 * record, so either can present the same measurement.
 */
#include "app/host_memory.h"

#include <algorithm>

namespace orbelune {

namespace {

// Rounds down to whole MiB: 1,572,864 bytes print as "1 MiB", and 1,048,575 as "0 MiB".
std::string Mib(uint64_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

HostMemoryFigures MeasureHostMemory(const VramStore& store, const FileTree& tree, OsServices& os,
                                    uint64_t deviceWrittenBytes) {
  HostMemoryFigures figures;
  figures.Resident = os.ResidentBytes();
  figures.FileBlocks = tree.HostBlockBytes();
  for (int i = 0; i < store.SlotCount; ++i) {
    // A null slot adds to neither sum, so Slots follows the buffers present and not SlotCount.
    if (store.SlotBuffers[i] == nullptr) continue;
    figures.Slots += ChunkSize;
    figures.SlotsResident += os.ResidentBytesIn(store.SlotBuffers[i], ChunkSize);
  }
  // Clamped before the cast: a count of -1 would otherwise turn into a huge unsigned number.
  figures.Device = static_cast<uint64_t>(std::max(store.BufferCount, 0)) * ChunkSize;
  figures.DeviceInHostMemory = store.DeviceSharesHostMemory;
  if (store.BuffersMapped()) {
    // Mapped buffers take their bytes by host copies, which no command
    // counts; their resident pages say what they hold.
    figures.DeviceInHostMemory = true;
    for (uint8_t* bytes : store.BufferBytes)
      figures.DeviceResident += os.ResidentBytesIn(bytes, ChunkSize);
  } else if (figures.DeviceInHostMemory) {
    // The cap keeps the resident part from exceeding the buffers' total size.
    figures.DeviceResident = std::min(deviceWrittenBytes, figures.Device);
  }
  return figures;
}

std::string FormatHostMemory(const HostMemoryFigures& f) {
  std::string text = "host memory: ";
  text += f.Resident == 0 ? std::string("resident size unknown")
                          : Mib(f.Resident) + " resident, " + Mib(f.Outside()) +
                                " of it outside device buffers and cache slots";
  text += "; file blocks " + Mib(f.FileBlocks) + ", cache slots " + Mib(f.Slots) + " (" +
          Mib(f.SlotsResident) + " resident)\n";
  text += "device memory: " + Mib(f.Device) + " in buffers";
  if (f.DeviceInHostMemory)
    text += ", kept in host memory by this device (" + Mib(f.DeviceResident) + " resident)";
  return text + "\n";
}

std::string HostMemoryJson(const HostMemoryFigures& f) {
  auto bytes = [](const char* name, uint64_t value) {
    return std::string(",\"") + name + "\":" + std::to_string(value);
  };
  // Outside() is 0 when Resident is 0, so both figures must become null together.
  auto knownBytes = [&](const char* name, uint64_t value) {
    return f.Resident == 0 ? std::string(",\"") + name + "\":null" : bytes(name, value);
  };
  return knownBytes("host_resident_bytes", f.Resident) +
         knownBytes("host_outside_device_and_slots_bytes", f.Outside()) +
         bytes("file_block_bytes", f.FileBlocks) + bytes("cache_slot_bytes", f.Slots) +
         bytes("cache_slot_resident_bytes", f.SlotsResident) +
         bytes("device_buffer_bytes", f.Device) +
         ",\"device_in_host_memory\":" + (f.DeviceInHostMemory ? "true" : "false") +
         bytes("device_resident_bytes", f.DeviceResident);
}

}  // namespace orbelune
