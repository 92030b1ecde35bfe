// FILETIME helpers: 100 ns units since 1601-01-01 UTC.
#pragma once

#include <cstdint>

namespace orbelune {

inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

inline constexpr uint64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  return static_cast<uint64_t>(seconds * 10000000LL + nanoseconds / 100 +
                               static_cast<int64_t>(kFileTimeUnixEpoch));
}

// Floors the division so times before 1970 keep non-negative nanoseconds.
inline constexpr void UnixFromFileTime(uint64_t ft, int64_t* seconds, int64_t* nanoseconds) {
  int64_t units = static_cast<int64_t>(ft - kFileTimeUnixEpoch);
  int64_t s = units / 10000000LL;
  int64_t rem = units % 10000000LL;
  if (rem < 0) {
    rem += 10000000LL;
    s -= 1;
  }
  *seconds = s;
  *nanoseconds = rem * 100;
}

}  // namespace orbelune
