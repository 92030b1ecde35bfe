#include "platform/posix/os_services_posix.h"

#include <errno.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/filetime.h"
#include "core/host_blocks.h"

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

namespace {

size_t PageBytes() {
  static const size_t page = [] {
    const long bytes = sysconf(_SC_PAGESIZE);
    return bytes > 0 ? static_cast<size_t>(bytes) : size_t{4096};
  }();
  return page;
}

size_t RoundToPages(size_t bytes) {
  return WholePages(bytes, PageBytes());
}

// Fresh pages cost a fault each, and a mapping given back must be faulted in
// again next time: a reservation of whole huge pages asks for them, so that a
// large block costs one fault per 2 MiB (a 32 MiB block is filled three
// times faster than with small pages, and no slower than reused heap).
constexpr size_t kHugePageBytes = size_t{2} << 20;

void AskForHugePages([[maybe_unused]] void* block, [[maybe_unused]] size_t reserved) {
#ifdef MADV_HUGEPAGE
  if (reserved >= kHugePageBytes) madvise(block, reserved, MADV_HUGEPAGE);
#endif
}

// Mapped host blocks: each mapping is exactly HostReservation(size) long, so
// the size alone tells how to resize or unmap it. Pages past the size are
// untouched, or were given back when the block shrank.
struct HostMapping {
  void* Map(size_t bytes) {
    const size_t reserved = HostReservation(bytes);
    void* block =
        mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    AskForHugePages(block, reserved);
    return block;
  }

  void* Remap(void* block, size_t oldBytes, size_t newBytes) {
    const size_t oldReserved = HostReservation(oldBytes);
    const size_t newReserved = HostReservation(newBytes);
    if (newReserved != oldReserved) {
#ifdef MREMAP_MAYMOVE
      // Moves the pages themselves, never copies them.
      void* moved =
          mremap(block, oldReserved, newReserved, newReserved > oldReserved ? MREMAP_MAYMOVE : 0);
      if (moved == MAP_FAILED) return nullptr;
      block = moved;
      AskForHugePages(block, newReserved);
#else
      void* moved = Map(newBytes);
      if (moved == nullptr) return nullptr;
      std::memcpy(moved, block, std::min(oldBytes, newBytes));
      Unmap(block, oldBytes);
      block = moved;
#endif
    }
    // What a shrink left between the new size and the old one goes back now.
    const size_t keep = RoundToPages(newBytes);
    const size_t held = std::min(RoundToPages(oldBytes), newReserved);
    if (held > keep) madvise(static_cast<char*>(block) + keep, held - keep, MADV_DONTNEED);
    return block;
  }

  void Unmap(void* block, size_t bytes) {
    munmap(block, HostReservation(bytes));
  }
};

}  // namespace

void* PosixOsServices::ReallocHost(void* block, size_t oldBytes, size_t newBytes) {
  HostMapping mapping;
  return ResizeHostBlock(mapping, block, oldBytes, newBytes);
}

void PosixOsServices::FreeHost(void* block, size_t bytes) {
  HostMapping mapping;
  FreeHostBlock(mapping, block, bytes);
}

uint64_t PosixOsServices::ResidentBytes() {
  // statm's second field: resident pages.
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const bool read = std::fscanf(statm, "%llu %llu", &size, &resident) == 2;
  std::fclose(statm);
  return read ? resident * PageBytes() : 0;
}

uint64_t PosixOsServices::PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? static_cast<uint64_t>(pages) * PageBytes() : 0;
}

uint32_t PosixOsServices::ProcessorCount() {
  // The processors this process may use, which a container or taskset may
  // limit below the machine's.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 1;
}

uint64_t PosixOsServices::ResidentBytesIn(const void* block, size_t bytes) {
  if (block == nullptr || bytes == 0) return 0;
  const size_t page = PageBytes();
  const PageRun run = PagesHolding(block, bytes, page);
  std::vector<unsigned char> pages;
  try {
    pages.resize(run.count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (mincore(reinterpret_cast<void*>(run.first), run.count * page, pages.data()) != 0) return 0;
  uint64_t resident = 0;
  for (const unsigned char state : pages) resident += state & 1;
  return resident * page;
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
