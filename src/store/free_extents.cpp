// The free extent list: unsorted, searched from index 0, first match wins.
// Every change and every total takes FreeLock, because the status line reads
// the list from the main thread while the dispatch thread changes it.
#include <algorithm>

#include "store/vram_store.h"

namespace orbelune {

namespace {

int32_t FindStart(const std::vector<uint64_t>& starts, uint64_t start) {
  auto it = std::find(starts.begin(), starts.end(), start);
  return it == starts.end() ? -1 : static_cast<int32_t>(it - starts.begin());
}

}  // namespace

int32_t VramStore::FindBestFit(uint64_t size) const {
  std::lock_guard<std::mutex> lock(FreeLock);
  return FindBestFitLocked(size);
}

// No extent of twice the device's memory or more is ever chosen; the bound
// saturates rather than wrapping for a huge reported size.
int32_t VramStore::FindBestFitLocked(uint64_t size) const {
  uint64_t best = DeviceMemory > UINT64_MAX / 2 ? UINT64_MAX : 2 * DeviceMemory;
  int32_t index = -1;
  for (size_t i = 0; i < FreeLengths.size(); ++i) {
    if (FreeLengths[i] < best && FreeLengths[i] >= size) {
      index = static_cast<int32_t>(i);
      best = FreeLengths[i];
    }
  }
  return index;
}

void VramStore::TakeFromExtent(int32_t index, uint64_t size) {
  std::lock_guard<std::mutex> lock(FreeLock);
  TakeLocked(index, size);
}

void VramStore::TakeLocked(int32_t index, uint64_t size) {
  if (size == FreeLengths[index]) {
    FreeLengths.erase(FreeLengths.begin() + index);
    FreeStarts.erase(FreeStarts.begin() + index);
  } else {
    FreeLengths[index] -= size;
    FreeStarts[index] += size;
  }
}

void VramStore::ReleaseExtent(uint64_t start, uint64_t length) {
  ForgetLost(start, length);  // whatever comes there next is new
  std::lock_guard<std::mutex> lock(FreeLock);
  ReleaseLocked(start, length);
}

// An empty range is not recorded: a zero-length entry would break the rule
// that every free entry has bytes in it.
void VramStore::ReleaseLocked(uint64_t start, uint64_t length) {
  if (length == 0) return;
  int32_t left = -1;
  for (size_t i = 0; i < FreeStarts.size() && left < 0; ++i)
    if (FreeStarts[i] + FreeLengths[i] == start) left = static_cast<int32_t>(i);
  const int32_t right = FindStart(FreeStarts, start + length);
  if (left < 0 && right < 0) {
    FreeStarts.push_back(start);
    FreeLengths.push_back(length);
  } else if (left < 0) {
    FreeStarts[right] = start;
    FreeLengths[right] += length;
  } else if (right < 0) {
    FreeLengths[left] += length;
  } else {
    FreeLengths[left] += length + FreeLengths[right];
    FreeStarts.erase(FreeStarts.begin() + right);
    FreeLengths.erase(FreeLengths.begin() + right);
  }
}

bool VramStore::GrowInPlace(uint64_t start, uint64_t allocated, uint64_t newAllocated) {
  std::lock_guard<std::mutex> lock(FreeLock);
  const int32_t r = FindStart(FreeStarts, start + allocated);
  if (r < 0) return false;
  const uint64_t increase = newAllocated - allocated;
  if (increase == FreeLengths[r]) {
    FreeLengths.erase(FreeLengths.begin() + r);
    FreeStarts.erase(FreeStarts.begin() + r);
    return true;
  }
  if (increase < FreeLengths[r]) {
    FreeLengths[r] -= increase;
    FreeStarts[r] += increase;
    return true;
  }
  return false;
}

// Joins with the following free entry only, never with one that ends at
// start. A call that would return nothing changes nothing.
void VramStore::ShrinkInPlace(uint64_t start, uint64_t allocated, uint64_t newAllocated) {
  if (newAllocated >= allocated) return;
  ForgetLost(start + newAllocated, allocated - newAllocated);
  std::lock_guard<std::mutex> lock(FreeLock);
  const uint64_t end = start + allocated;
  const uint64_t newEnd = start + newAllocated;
  const int32_t r = FindStart(FreeStarts, end);
  if (r >= 0) {
    FreeLengths[r] += end - newEnd;
    FreeStarts[r] = newEnd;
  } else {
    FreeStarts.push_back(newEnd);
    FreeLengths.push_back(end - newEnd);
  }
}

// The new extent is found before the copy and taken after it, so a failed
// copy leaves the list and the caller's extent as they were. Only the
// dispatch thread (or the main thread while unmounted) changes the list, so
// the index found stays valid across the copy.
NTSTATUS VramStore::RelocateExtent(uint64_t* data, uint64_t size, uint64_t* allocated,
                                   uint64_t newAllocated) {
  int32_t index;
  uint64_t newStart;
  {
    std::lock_guard<std::mutex> lock(FreeLock);
    index = FindBestFitLocked(newAllocated);
    if (index < 0) return STATUS_DISK_FULL;
    newStart = FreeStarts[index];
  }
  if (NTSTATUS s = StoreCopy(*data, newStart, size); s != STATUS_SUCCESS) return s;
  {
    std::lock_guard<std::mutex> lock(FreeLock);
    TakeLocked(index, newAllocated);
    ReleaseLocked(*data, *allocated);
  }
  *data = newStart;
  *allocated = newAllocated;
  return STATUS_SUCCESS;
}

uint64_t VramStore::FreeBytes() const {
  std::lock_guard<std::mutex> lock(FreeLock);
  uint64_t sum = 0;
  for (uint64_t length : FreeLengths) sum += length;
  return sum;
}

int32_t VramStore::FreeExtentCount() const {
  std::lock_guard<std::mutex> lock(FreeLock);
  return static_cast<int32_t>(FreeLengths.size());
}

}  // namespace orbelune
