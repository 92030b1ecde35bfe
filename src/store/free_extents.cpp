// The free extent list: unsorted, searched from index 0, first match wins.
// Every change and every total takes freeLock_, because the status line reads
// the list from the main thread while a callback changes it.
#include <algorithm>
#include <utility>

#include "store/vram_store.h"

namespace orbelune {

namespace {

int32_t FindStart(const std::vector<uint64_t>& starts, uint64_t start) {
  auto it = std::find(starts.begin(), starts.end(), start);
  return it == starts.end() ? -1 : static_cast<int32_t>(it - starts.begin());
}

}  // namespace

// No extent of twice the device's memory or more is ever chosen; the bound
// saturates rather than wrapping for a huge reported size.
int32_t VramStore::FindBestFitLocked(uint64_t size) const {
  uint64_t best = DeviceMemory > UINT64_MAX / 2 ? UINT64_MAX : 2 * DeviceMemory;
  int32_t index = -1;
  for (size_t i = 0; i < freeLengths_.size(); ++i) {
    if (freeLengths_[i] < best && freeLengths_[i] >= size) {
      index = static_cast<int32_t>(i);
      best = freeLengths_[i];
    }
  }
  return index;
}

void VramStore::TakeLocked(int32_t index, uint64_t size) {
  if (size == freeLengths_[index]) {
    freeLengths_.erase(freeLengths_.begin() + index);
    freeStarts_.erase(freeStarts_.begin() + index);
  } else {
    freeLengths_[index] -= size;
    freeStarts_[index] += size;
  }
}

void VramStore::ReleaseExtent(uint64_t start, uint64_t length) {
  ForgetLost(start, length);  // whatever comes there next is new
  std::lock_guard<std::mutex> lock(freeLock_);
  ReleaseLocked(start, length);
}

// An empty range is not recorded: a zero-length entry would break the rule
// that every free entry has bytes in it.
void VramStore::ReleaseLocked(uint64_t start, uint64_t length) {
  if (length == 0) return;
  int32_t left = -1;
  for (size_t i = 0; i < freeStarts_.size() && left < 0; ++i)
    if (freeStarts_[i] + freeLengths_[i] == start) left = static_cast<int32_t>(i);
  const int32_t right = FindStart(freeStarts_, start + length);
  if (left < 0 && right < 0) {
    freeStarts_.push_back(start);
    freeLengths_.push_back(length);
  } else if (left < 0) {
    freeStarts_[right] = start;
    freeLengths_[right] += length;
  } else if (right < 0) {
    freeLengths_[left] += length;
  } else {
    freeLengths_[left] += length + freeLengths_[right];
    freeStarts_.erase(freeStarts_.begin() + right);
    freeLengths_.erase(freeLengths_.begin() + right);
  }
}

bool VramStore::GrowInPlace(uint64_t start, uint64_t allocated, uint64_t newAllocated) {
  std::lock_guard<std::mutex> lock(freeLock_);
  const int32_t r = FindStart(freeStarts_, start + allocated);
  if (r < 0) return false;
  const uint64_t increase = newAllocated - allocated;
  if (increase == freeLengths_[r]) {
    freeLengths_.erase(freeLengths_.begin() + r);
    freeStarts_.erase(freeStarts_.begin() + r);
    return true;
  }
  if (increase < freeLengths_[r]) {
    freeLengths_[r] -= increase;
    freeStarts_[r] += increase;
    return true;
  }
  return false;
}

// Joins with the following free entry only, never with one that ends at
// start. A call that would return nothing changes nothing.
void VramStore::ShrinkInPlace(uint64_t start, uint64_t allocated, uint64_t newAllocated) {
  if (newAllocated >= allocated) return;
  ForgetLost(start + newAllocated, allocated - newAllocated);
  std::lock_guard<std::mutex> lock(freeLock_);
  const uint64_t end = start + allocated;
  const uint64_t newEnd = start + newAllocated;
  const int32_t r = FindStart(freeStarts_, end);
  if (r >= 0) {
    freeLengths_[r] += end - newEnd;
    freeStarts_[r] = newEnd;
  } else {
    freeStarts_.push_back(newEnd);
    freeLengths_.push_back(end - newEnd);
  }
}

// The new extent is found before the fill and taken after it, so a failed
// fill leaves the list as it was; the extent it replaces (none when
// oldLength is 0) goes back in the same step, so the totals never show both. Only a holder of the
// exclusive volume lock (or the main thread while unmounted) changes the list, so the index found
// stays valid across the fill.
template <typename Fill>
NTSTATUS VramStore::PlaceAndFill(uint64_t size, uint64_t* start, Fill&& fill, uint64_t oldStart,
                                 uint64_t oldLength) {
  int32_t index;
  uint64_t found;
  {
    std::lock_guard<std::mutex> lock(freeLock_);
    index = FindBestFitLocked(size);
    if (index < 0) return STATUS_DISK_FULL;
    found = freeStarts_[static_cast<size_t>(index)];
  }
  if (NTSTATUS s = fill(found); s != STATUS_SUCCESS) return s;
  {
    std::lock_guard<std::mutex> lock(freeLock_);
    TakeLocked(index, size);
    ReleaseLocked(oldStart, oldLength);
  }
  *start = found;
  return STATUS_SUCCESS;
}

NTSTATUS VramStore::PlaceExtent(uint64_t size, const void* bytes, uint64_t count, uint64_t* start) {
  return PlaceAndFill(
      size, start,
      [&](uint64_t at) { return count == 0 ? STATUS_SUCCESS : StoreWrite(bytes, at, count); }, 0,
      0);
}

NTSTATUS VramStore::RelocateExtent(uint64_t* data, uint64_t size, uint64_t* allocated,
                                   uint64_t newAllocated) {
  uint64_t newStart;
  const NTSTATUS status = PlaceAndFill(
      newAllocated, &newStart, [&](uint64_t at) { return StoreCopy(*data, at, size); }, *data,
      *allocated);
  if (status != STATUS_SUCCESS) return status;
  *data = newStart;
  *allocated = newAllocated;
  return STATUS_SUCCESS;
}

std::vector<FreeExtent> VramStore::FreeExtents() const {
  std::lock_guard<std::mutex> lock(freeLock_);
  std::vector<FreeExtent> list;
  list.reserve(freeStarts_.size());
  for (size_t i = 0; i < freeStarts_.size(); ++i) list.push_back({freeStarts_[i], freeLengths_[i]});
  return list;
}

void VramStore::SettleCompaction(const std::vector<bool>& passed, uint64_t gatheredStart,
                                 uint64_t gatheredEnd) {
  std::lock_guard<std::mutex> lock(freeLock_);
  std::vector<uint64_t> starts;
  std::vector<uint64_t> lengths;
  for (size_t i = 0; i < freeStarts_.size() && i < passed.size(); ++i) {
    if (passed[i]) continue;
    starts.push_back(freeStarts_[i]);
    lengths.push_back(freeLengths_[i]);
  }
  if (gatheredEnd > gatheredStart) {
    starts.push_back(gatheredStart);
    lengths.push_back(gatheredEnd - gatheredStart);
  }
  freeStarts_ = std::move(starts);
  freeLengths_ = std::move(lengths);
}

uint64_t VramStore::FreeBytes() const {
  std::lock_guard<std::mutex> lock(freeLock_);
  uint64_t sum = 0;
  for (uint64_t length : freeLengths_) sum += length;
  return sum;
}

int32_t VramStore::FreeExtentCount() const {
  std::lock_guard<std::mutex> lock(freeLock_);
  return static_cast<int32_t>(freeLengths_.size());
}

}  // namespace orbelune
