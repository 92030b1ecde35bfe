// Seams the fuzz targets share: a store view that shows nothing, and cache
// slots straight from mmap.
#pragma once

#include <sys/mman.h>

#include <string>

#include "platform/sim/sim_os.h"
#include "store/vram_store.h"

namespace orbelune {

class QuietView : public StoreView {
 public:
  void ShowMessage(const std::string&) override {}
  void SetDeviceLabel(const std::string&) override {}
};

// The sanitizer's allocator fills and quarantines blocks of 32 MiB, which
// made each input cost a fifth of a second.
class FastSlotOs : public SimOs {
 public:
  void* AllocSlot(size_t bytes, bool large_pages) override {
    if (large_pages) return nullptr;
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
  }
  void FreeSlot(void* block, size_t bytes) override {
    if (block != nullptr) munmap(block, bytes);
  }
};

}  // namespace orbelune
