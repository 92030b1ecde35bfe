// The store's two user settings and their bounds, in one place: the share of
// the device's memory the store may use, and the big-buffer option that
// doubles the host cache slots.
#pragma once

#include <cstdint>
#include <string>

namespace orbelune {

inline constexpr int32_t kMinVramPercent = 20;
inline constexpr int32_t kMaxVramPercent = 100;
inline constexpr int32_t kDefaultVramPercent = 97;

inline constexpr bool IsVramPercent(int64_t percent) {
  return percent >= kMinVramPercent && percent <= kMaxVramPercent;
}

// "20 to 100", for messages.
inline std::string VramPercentRangeText() {
  return std::to_string(kMinVramPercent) + " to " + std::to_string(kMaxVramPercent);
}

// Host cache slots of one chunk each.
inline constexpr int SlotCountFor(bool bigBuffer) {
  return bigBuffer ? 8 : 4;
}

}  // namespace orbelune
