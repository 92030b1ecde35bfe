// Pins and unpins a cache slot as a reader copying from it does, for tests of
// what an admission may evict; and reads the cache's state as the store does,
// under its lock, while other threads use the store.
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
  // Where chunk c is (ChunkMap), and the bytes it has earned towards a slot.
  static int32_t MapOf(VramStore& store, uint64_t c) {
    std::lock_guard<std::mutex> hold(store.cacheLock_);
    return store.ChunkMap[c];
  }
  static uint64_t Earned(VramStore& store, uint64_t c) {
    std::lock_guard<std::mutex> hold(store.cacheLock_);
    return store.ReusedBytes[c];
  }
};

}  // namespace orbelune
