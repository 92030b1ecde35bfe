// Lays out or reads the store's free list as its two arrays, for tests and
// benchmarks that need a fragmented store without the writes that make one.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "store/vram_store.h"

namespace orbelune {

struct FreeListAccess {
  static void Set(VramStore& store, std::vector<uint64_t> starts, std::vector<uint64_t> lengths) {
    std::lock_guard<std::mutex> lock(store.freeLock_);
    store.freeStarts_ = std::move(starts);
    store.freeLengths_ = std::move(lengths);
  }
  static std::vector<uint64_t> Starts(const VramStore& store) {
    std::lock_guard<std::mutex> lock(store.freeLock_);
    return store.freeStarts_;
  }
  static std::vector<uint64_t> Lengths(const VramStore& store) {
    std::lock_guard<std::mutex> lock(store.freeLock_);
    return store.freeLengths_;
  }
};

}  // namespace orbelune
