// Workloads for the side-by-side file-system benchmark, run against any
// directory: many small files, name scale in one directory, and growth of a
// new file. Prints the elapsed seconds of each phase so a script can form
// ratios between mounts or sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Name(const std::string& dir, long i) {
  return dir + "/f" + std::to_string(i);
}

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "%s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(1);
}

// create + write 4 KiB + close + delete, one file after the other.
void SmallFiles(const std::string& dir, long count) {
  std::vector<char> block(4096, 'x');
  double start = Now();
  for (long i = 0; i < count; ++i) {
    std::string path = Name(dir, i);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) Fail("create", path);
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      Fail("write", path);
    }
    if (close(fd) != 0) Fail("close", path);
    if (unlink(path.c_str()) != 0) Fail("unlink", path);
  }
  std::printf("smallfiles %ld %.6f\n", count, Now() - start);
}

// create N empty files in one directory, then stat each; then clean up.
void NameScale(const std::string& dir, long count) {
  double start = Now();
  for (long i = 0; i < count; ++i) {
    std::string path = Name(dir, i);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) Fail("create", path);
    close(fd);
  }
  double created = Now();
  struct stat st;
  for (long i = 0; i < count; ++i) {
    std::string path = Name(dir, i);
    if (stat(path.c_str(), &st) != 0) Fail("stat", path);
  }
  double statted = Now();
  for (long i = 0; i < count; ++i) unlink(Name(dir, i).c_str());
  std::printf("namescale %ld %.6f %.6f\n", count, created - start, statted - created);
}

// ftruncate of a new file to each of `sizes` in turn, COUNT rounds (each file
// deleted after); per size, the median time of the truncation alone. Taking
// the sizes in turn keeps a passing load from favouring one of them.
void Growth(const std::string& dir, long count, const std::vector<long long>& sizes) {
  std::vector<std::vector<double>> times(sizes.size());
  for (long i = 0; i < count; ++i) {
    for (size_t k = 0; k < sizes.size(); ++k) {
      std::string path = Name(dir, i);
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) Fail("create", path);
      double start = Now();
      if (ftruncate(fd, sizes[k]) != 0) Fail("truncate", path);
      times[k].push_back(Now() - start);
      close(fd);
      if (unlink(path.c_str()) != 0) Fail("unlink", path);
    }
  }
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::sort(times[k].begin(), times[k].end());
    std::printf("growth %lld %.6f\n", sizes[k], times[k][times[k].size() / 2]);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const bool growth = argc >= 5 && std::strcmp(argv[1], "growth") == 0;
  if (argc != 4 && !growth) {
    std::fprintf(stderr, "usage: %s smallfiles|namescale DIR COUNT | growth DIR COUNT BYTES...\n",
                 argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  long count = std::atol(argv[3]);
  if (count <= 0) {
    std::fprintf(stderr, "COUNT must be a positive number\n");
    return 2;
  }
  if (mode == "smallfiles") {
    SmallFiles(argv[2], count);
  } else if (mode == "namescale") {
    NameScale(argv[2], count);
  } else if (mode == "growth") {
    std::vector<long long> sizes;
    for (int i = 4; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
    Growth(argv[2], count, sizes);
  } else {
    std::fprintf(stderr, "unknown workload %s\n", argv[1]);
    return 2;
  }
  return 0;
}
