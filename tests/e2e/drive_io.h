// Plain POSIX file helpers for the tests on a real mount.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace orbelune::e2e {

// Bytes that differ per position and per seed, so misplaced chunks show.
inline std::string Pattern(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// FNV-1a with the length: a checksum that keeps failure output short.
inline std::string Digest(const std::string& data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return std::to_string(data.size()) + ":" + std::to_string(h);
}

inline int WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    size_t piece = std::min<size_t>(data.size() - done, 1 << 20);
    ssize_t n = write(fd, data.data() + done, piece);
    if (n <= 0) return errno != 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

inline int WriteFlags(const std::string& path, const std::string& data, int flags) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  if (fd < 0) return errno;
  int error = WriteAll(fd, data);
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}
inline int WriteWhole(const std::string& path, const std::string& data) {
  return WriteFlags(path, data, O_TRUNC);
}
inline int AppendWhole(const std::string& path, const std::string& data) {
  return WriteFlags(path, data, O_APPEND);
}

inline std::string ReadWhole(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<open failed: " + std::to_string(errno) + ">";
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      out = "<read failed: " + std::to_string(errno) + ">";
      break;
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

inline off_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Names in the order the directory gives them, without "." and "..".
inline std::vector<std::string> List(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// The errno of a call that must fail; 0 when it succeeded.
template <typename F>
int Errno(F&& call) {
  errno = 0;
  int result = call();
  if (result >= 0) {
    if (result > 2) close(result);  // an open that should have failed
    return 0;
  }
  return errno;
}

}  // namespace orbelune::e2e
