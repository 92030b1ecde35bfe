// The texts of the panel's status line and of the notification icon's hint.
#pragma once

#include <cstdint>
#include <string>

namespace orbelune {

// " Free: <MiB>Mb of: <MiB>Mb total - Fragmentation: <n> - GPU load: <x.yy>".
// A store with no free extent at all shows a fragmentation of 0.
std::string FormatStatusLine(uint64_t freeBytes, int32_t chunkCount, int32_t freeExtents,
                             int32_t accessCount);

// Chunk-cache lookups per 100 as "<x>.<yy>"; a negative count shows 0.00.
std::string FormatGpuLoad(int32_t accessCount);

// "Free: <MiB>Mb".
std::string FormatTrayHint(uint64_t freeBytes);

}  // namespace orbelune
