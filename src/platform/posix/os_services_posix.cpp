#include "platform/posix/os_services_posix.h"

#include <errno.h>
#include <sys/mman.h>
#include <time.h>

#include <cstdlib>
#include <new>

#include "core/filetime.h"

namespace orbelune {

// Every chunk lookup reads the tick; the coarse clock costs a few
// nanoseconds against some seventy for the precise one, and milliseconds
// with a resolution of a few of them is all the stamps need.
uint64_t PosixOsServices::TickCount64() {
  timespec ts{};
#ifdef CLOCK_MONOTONIC_COARSE
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t PosixOsServices::SystemTimeAsFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

// Explicit huge pages need a reserved pool that is usually empty; when they
// are refused, transparent huge pages are asked for instead. Anonymous
// mappings come zero-filled.
void* PosixOsServices::AllocSlot(size_t bytes, bool large_pages) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_HUGETLB
  if (large_pages) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags | MAP_HUGETLB, -1, 0);
    if (block != MAP_FAILED) return block;
  }
#endif
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (block == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  if (large_pages) madvise(block, bytes, MADV_HUGEPAGE);
#endif
  return block;
}

void PosixOsServices::FreeSlot(void* block, size_t bytes) {
  if (block != nullptr) munmap(block, bytes);
}

void* PosixOsServices::ReallocHost(void* block, size_t bytes) {
  return std::realloc(block, bytes);
}

void PosixOsServices::Sleep(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void PosixOsServices::PostStoreReport(uint32_t wparam, int32_t code) {
  try {
    std::lock_guard<std::mutex> guard(lock_);
    if (reports_.size() == kMaxQueued) reports_.pop_front();
    reports_.emplace_back(wparam, code);
  } catch (const std::bad_alloc&) {
    // A report lost for want of memory only delays the panel's error text.
  }
}

std::vector<std::pair<uint32_t, int32_t>> PosixOsServices::DrainReports() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::pair<uint32_t, int32_t>> out(reports_.begin(), reports_.end());
  reports_.clear();
  return out;
}

}  // namespace orbelune
