#include "app/host_memory.h"

#include <algorithm>

namespace orbelune {

namespace {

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
    if (store.SlotBuffers[i] == nullptr) continue;
    figures.Slots += ChunkSize;
    figures.SlotsResident += os.ResidentBytesIn(store.SlotBuffers[i], ChunkSize);
  }
  figures.Device = static_cast<uint64_t>(std::max(store.BufferCount, 0)) * ChunkSize;
  figures.DeviceInHostMemory = store.DeviceSharesHostMemory;
  if (figures.DeviceInHostMemory)
    figures.DeviceResident = std::min(deviceWrittenBytes, figures.Device);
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

}  // namespace orbelune
