// One walk of a host block through the OS services, shared by each
// platform's test: sizes on the heap, in a mapping of its own, across the
// line between them and across reservations, each change checked to keep
// the bytes below both sizes. The platform's test checks its memory at each
// step through `after` and frees the block it gets back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "core/host_blocks.h"
#include "core/os_services.h"

namespace orbelune::test {

inline constexpr size_t kStepMiB = size_t{1} << 20;
// From 24 MiB to 17 MiB the block shrinks inside its reservation; then it
// shrinks into a smaller one, and onto the heap.
inline constexpr size_t kHostBlockSteps[] = {
    100,           kHostMapBytes - 1,      kHostMapBytes, 24 * kStepMiB,
    17 * kStepMiB, kHostMapBytes + 300000, 5000,          3 * kStepMiB};

// after(block, from, to) runs once the block holds `to` bytes, before the new
// bytes are written. Answers the block, holding the last size's bytes.
inline void* WalkHostBlock(OsServices& os,
                           const std::function<void(uint8_t*, size_t, size_t)>& after) {
  auto pattern = [](size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 12)); };
  void* block = nullptr;
  size_t size = 0;
  for (const size_t next : kHostBlockSteps) {
    SCOPED_TRACE(std::to_string(size) + " -> " + std::to_string(next));
    auto* bytes = static_cast<uint8_t*>(os.ReallocHost(block, size, next));
    EXPECT_NE(bytes, nullptr);
    if (bytes == nullptr) return block;
    const size_t kept = std::min(size, next);
    size_t same = 0;
    while (same < kept && bytes[same] == pattern(same)) ++same;
    EXPECT_EQ(same, kept) << "first changed byte";
    after(bytes, size, next);
    for (size_t i = size; i < next; ++i) bytes[i] = pattern(i);
    block = bytes;
    size = next;
  }
  return block;
}

}  // namespace orbelune::test
