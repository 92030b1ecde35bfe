// Workloads for the side-by-side file-system benchmark, run against any
// directory: many small files, and name scale in one directory. Prints the
// elapsed seconds of each phase so a script can form ratios between mounts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s smallfiles|namescale DIR COUNT\n", argv[0]);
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
  } else {
    std::fprintf(stderr, "unknown workload %s\n", argv[1]);
    return 2;
  }
  return 0;
}
