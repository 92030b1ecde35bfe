// Fills MIB mebibytes of anonymous memory with words no compressor can
// shrink (so a compressed cache in front of swap cannot keep them), then
// reads every word back and compares. Run in a memory-limited cgroup it
// pushes pages out to swap and checks that each one comes back intact.
// Before the check it prints the swap in use on DEVICE (from /proc/swaps),
// in KiB, so the caller can tell that pages really went there.
//   orbelune-memcheck MIB DEVICE
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

long long SwapUsedKiB(const char* device) {
  FILE* f = std::fopen("/proc/swaps", "r");
  if (f == nullptr) return -1;
  char line[512];
  long long used = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char name[256];
    char type[64];
    long long size = 0, inUse = 0;
    if (std::sscanf(line, "%255s %63s %lld %lld", name, type, &size, &inUse) == 4 &&
        std::strcmp(name, device) == 0) {
      used = inUse;
    }
  }
  std::fclose(f);
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orbelune-memcheck MIB DEVICE\n");
    return 2;
  }
  const size_t words = std::strtoull(argv[1], nullptr, 10) * (1u << 20) / sizeof(uint64_t);
  void* mem = mmap(nullptr, words * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    std::perror("mmap");
    return 2;
  }
  auto* w = static_cast<uint64_t*>(mem);
  const uint64_t seed = Mix(static_cast<uint64_t>(getpid()));
  for (size_t i = 0; i < words; ++i) w[i] = Mix(seed ^ i);
  std::printf("swap used on %s: %lld KiB\n", argv[2], SwapUsedKiB(argv[2]));
  std::fflush(stdout);
  size_t bad = 0;
  for (size_t i = 0; i < words; ++i) {
    if (w[i] != Mix(seed ^ i)) {
      if (bad == 0) std::fprintf(stderr, "first bad word at byte %zu\n", i * sizeof(uint64_t));
      ++bad;
    }
  }
  if (bad != 0) {
    std::fprintf(stderr, "%zu of %zu words read back wrong\n", bad, words);
    return 1;
  }
  std::printf("%zu MiB written and read back intact\n", words * sizeof(uint64_t) >> 20);
  return 0;
}
