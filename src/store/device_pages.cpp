/*
 * Passes writes, copies and fills to the wrapped runtime, then marks the pages each one covered in
 * a bitmap per buffer, so that a running total counts a page once until its buffer is released.
 */
#include "store/device_pages.h"

namespace orbelune {

void DevicePageMeter::Written(ClBuffer buffer, size_t offset, size_t size) {
  // Without this, an empty range at offset 4000 would round up and mark page 0.
  if (size == 0) return;
  const uint64_t first = offset / kPageBytes;
  // Rounded up to take in a partly written last page: 200 bytes at offset 4000 end at 4200, which
  // gives pages 0 and 1.
  const uint64_t end = (static_cast<uint64_t>(offset) + size + kPageBytes - 1) / kPageBytes;
  std::lock_guard<std::mutex> guard(lock_);
  Pages& pages = buffers_[buffer];
  if (pages.bits.size() * 64 < end) pages.bits.resize((end + 63) / 64);
  uint64_t added = 0;
  for (uint64_t page = first; page < end; ++page) {
    uint64_t& word = pages.bits[page / 64];
    const uint64_t bit = uint64_t{1} << (page % 64);
    // Only a bit that is still clear adds to the count, so writing a page again changes nothing.
    added += (word & bit) == 0;
    word |= bit;
  }
  pages.count += added;
  pages_.fetch_add(added, std::memory_order_relaxed);
}

int32_t DevicePageMeter::EnqueueWriteBuffer(ClQueue queue, ClBuffer buffer, size_t offset,
                                            size_t size, const void* source) {
  const int32_t code = inner_.EnqueueWriteBuffer(queue, buffer, offset, size, source);
  Written(buffer, offset, size);
  return code;
}

int32_t DevicePageMeter::EnqueueCopyBuffer(ClQueue queue, ClBuffer source, ClBuffer destination,
                                           size_t source_offset, size_t destination_offset,
                                           size_t size) {
  const int32_t code =
      inner_.EnqueueCopyBuffer(queue, source, destination, source_offset, destination_offset, size);
  Written(destination, destination_offset, size);
  return code;
}

int32_t DevicePageMeter::EnqueueFillBuffer(ClQueue queue, ClBuffer buffer, const void* pattern,
                                           size_t pattern_size, size_t offset, size_t size) {
  const int32_t code = inner_.EnqueueFillBuffer(queue, buffer, pattern, pattern_size, offset, size);
  Written(buffer, offset, size);
  return code;
}

int32_t DevicePageMeter::ReleaseMemObject(ClBuffer buffer) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = buffers_.find(buffer);
    if (found != buffers_.end()) {
      pages_.fetch_sub(found->second.count, std::memory_order_relaxed);
      // The runtime may give a later buffer the same handle, and that one must not inherit these
      // bits.
      buffers_.erase(found);
    }
  }
  return inner_.ReleaseMemObject(buffer);
}

}  // namespace orbelune
