// Pins and unpins a cache slot as a reader copying from it does, for tests of
// what an admission may evict.
#pragma once

#include <cstdint>
#include <mutex>

#include "store/vram_store.h"

namespace orbelune {

struct CachePins {
  static void Pin(VramStore& store, uint32_t slot) {
    std::lock_guard<std::mutex> hold(store.cacheLock_);
    store.PinSlot(slot);
  }
  static void Unpin(VramStore& store, uint32_t slot) {
    std::lock_guard<std::mutex> hold(store.cacheLock_);
    store.Unpin(VramStore::Pin{static_cast<int32_t>(slot), -1});
  }
};

}  // namespace orbelune
