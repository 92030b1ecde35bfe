// Reproducible pseudo-random bytes for content checks: the same seed and
// length always give the same bytes, and neighbouring seeds differ early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orbelune::test {

inline std::vector<uint8_t> Pattern(uint64_t seed, size_t n) {
  std::vector<uint8_t> bytes(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<uint8_t>(x);
  }
  return bytes;
}

}  // namespace orbelune::test
