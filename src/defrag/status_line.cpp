/*
 * Builds display strings by integer arithmetic alone, with FormatStatusLine taking its load figure
 * from FormatGpuLoad.
 */
#include "defrag/status_line.h"

#include <algorithm>

namespace orbelune {

std::string FormatStatusLine(uint64_t freeBytes, int32_t chunkCount, int32_t freeExtents,
                             int32_t accessCount) {
  const uint64_t freeMb = freeBytes >> 20;
  // Widened before multiplying, so a large chunk count cannot overflow 32 bits.
  const int64_t totalMb = static_cast<int64_t>(chunkCount) * 32;
  const int32_t fragmentation = std::max(freeExtents - 1, 0);
  return " Free: " + std::to_string(freeMb) + "Mb of: " + std::to_string(totalMb) +
         "Mb total - Fragmentation: " + std::to_string(fragmentation) +
         " - GPU load: " + FormatGpuLoad(accessCount);
}

std::string FormatGpuLoad(int32_t accessCount) {
  const int32_t load = std::max(accessCount, 0);
  const int32_t fraction = load % 100;
  // The zero pads a one-digit remainder: 1205 gives "12.05", 1250 gives "12.50".
  return std::to_string(load / 100) + (fraction < 10 ? ".0" : ".") + std::to_string(fraction);
}

std::string FormatTrayHint(uint64_t freeBytes) {
  return "Free: " + std::to_string(freeBytes >> 20) + "Mb";
}

}  // namespace orbelune
