#include "platform/posix/durable_files_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orbelune {

namespace {

std::string Reason(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class PosixOutput : public DurableOutput {
 public:
  PosixOutput(int fd, std::string temp, std::string target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  ~PosixOutput() override {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlink(temp_.c_str());
  }

  bool Write(const void* bytes, size_t count, std::string* error) override {
    auto from = static_cast<const char*>(bytes);
    while (count > 0) {
      const ssize_t n = write(fd_, from, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = Reason("writing " + temp_ + " failed", n < 0 ? errno : ENOSPC);
        return false;
      }
      from += n;
      count -= static_cast<size_t>(n);
    }
    return true;
  }

  bool Commit(std::string* error) override {
    // A full disk may show only here, when the cached bytes are written.
    if (fsync(fd_) != 0) {
      *error = Reason("flushing " + temp_ + " to the disk failed", errno);
      return false;
    }
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) {
      *error = Reason("closing " + temp_ + " failed", errno);
      return false;
    }
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
      *error = Reason("renaming " + temp_ + " to " + target_ + " failed", errno);
      return false;
    }
    committed_ = true;
    // The rename is done; a directory that cannot be flushed leaves it to
    // the system's own schedule.
    const int dir = open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    return true;
  }

 private:
  int fd_;
  std::string temp_;
  std::string target_;
  bool committed_ = false;
};

class PosixInput : public DurableInput {
 public:
  PosixInput(int fd, uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  ~PosixInput() override { close(fd_); }

  uint64_t Size() const override { return size_; }

  bool Read(void* buffer, size_t count, size_t* got, std::string* error) override {
    for (;;) {
      const ssize_t n = read(fd_, buffer, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = Reason("reading " + path_ + " failed", errno);
        return false;
      }
      *got = static_cast<size_t>(n);
      return true;
    }
  }

 private:
  int fd_;
  uint64_t size_;
  std::string path_;
};

}  // namespace

std::unique_ptr<DurableOutput> PosixDurableFiles::Replace(const std::string& path,
                                                          std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = path + " exists and is not a regular file";
    return nullptr;
  }
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    *error = path + " names a directory, not a file";
    return nullptr;
  }
  // Hidden, and named after the target, so a left-over after a crash is
  // easy to place.
  std::string temp = path.substr(0, path.size() - name.size()) + "." + name + ".XXXXXX";
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot create a file in " + DirectoryOf(path), errno);
    return nullptr;
  }
  return std::make_unique<PosixOutput>(fd, std::string(pattern.data()), path);
}

std::unique_ptr<DurableInput> PosixDurableFiles::Open(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot open " + path, errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    close(fd);
    return nullptr;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<PosixInput>(fd, static_cast<uint64_t>(st.st_size), path);
}

bool PosixDurableFiles::Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace orbelune
