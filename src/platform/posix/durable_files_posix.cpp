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

// An image is written once and read back rarely, and by the time it is
// flushed at the end a whole drive's bytes would wait in the page cache. So
// each finished span is sent to the disk at once (the disk works while later
// bytes are still being made), and a span a few behind is waited for and
// dropped from the cache: the dirty and cached bytes of a save stay near
// kSpansInFlight spans, however large the drive, and the final flush has
// little left to do. Fresh page-cache pages can be costly, too (on a virtual
// machine whose host has taken back free memory, each new page faults on
// the host); reusing the few dropped ones avoids that.
constexpr uint64_t kSpan = 8u << 20;
constexpr uint64_t kSpansInFlight = 4;

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes a temporary file to be renamed over its target, or (appending,
// target empty) the end of the file itself, which is then only flushed.
class PosixOutput : public DurableOutput {
 public:
  PosixOutput(int fd, std::string temp, std::string target, uint64_t at = 0)
      : fd_(fd),
        temp_(std::move(temp)),
        target_(std::move(target)),
        written_(at),
        started_(at),
        settled_(at) {}
  ~PosixOutput() override {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !target_.empty()) unlink(temp_.c_str());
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
      written_ += static_cast<uint64_t>(n);
    }
    return PushToDisk(error);
  }

  bool Commit(std::string* error) override {
    // A full disk may show only here, when the cached bytes are written.
    if (fsync(fd_) != 0) {
      *error = Reason("flushing " + temp_ + " to the disk failed", errno);
      return false;
    }
    // On the disk now: nothing of it needs the cache any more.
    posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) {
      *error = Reason("closing " + temp_ + " failed", errno);
      return false;
    }
    if (target_.empty()) {
      committed_ = true;
      return true;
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
  // Starts write-back of every span finished since the last call, and
  // settles the spans that fall more than kSpansInFlight behind.
  bool PushToDisk(std::string* error) {
#ifdef __linux__
    while (early_ && written_ - started_ >= kSpan) {
      if (!SyncRange(started_, SYNC_FILE_RANGE_WRITE, error)) return false;
      started_ += kSpan;
      if (started_ - settled_ <= kSpansInFlight * kSpan) continue;
      if (!SyncRange(
              settled_,
              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER,
              error)) {
        return false;
      }
      posix_fadvise(fd_, static_cast<off_t>(settled_), kSpan, POSIX_FADV_DONTNEED);
      settled_ += kSpan;
    }
#else
    (void)error;
#endif
    return true;
  }

#ifdef __linux__
  bool SyncRange(uint64_t at, unsigned int flags, std::string* error) {
    if (sync_file_range(fd_, static_cast<off_t>(at), kSpan, flags) == 0) return true;
    const int code = errno;
    if (code == EINVAL || code == ESPIPE || code == ENOSYS || code == EOPNOTSUPP) {
      early_ = false;  // this file system cannot: the final flush does it all
      return true;
    }
    // A write-back error must fail the save here: once this call has
    // reported it, the final fsync would not report it again.
    *error = Reason("writing " + temp_ + " failed", code);
    return false;
  }
#endif

  int fd_;
  std::string temp_;
  std::string target_;
  bool committed_ = false;
  uint64_t written_;   // the file's length so far
  uint64_t started_;   // write-back started below this offset
  uint64_t settled_;   // on the disk and out of the cache below this offset
  bool early_ = true;  // the file system takes sync_file_range
};

class PosixInput : public DurableInput {
 public:
  PosixInput(int fd, uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  ~PosixInput() override { close(fd_); }

  uint64_t Size() const override { return size_; }

  bool ReadAt(uint64_t offset, void* buffer, size_t count, std::string* error) override {
    auto to = static_cast<char*>(buffer);
    while (count > 0) {
      const ssize_t n = pread(fd_, to, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = n < 0 ? Reason("reading " + path_ + " failed", errno)
                       : "reading " + path_ + " failed: it ends early";
        return false;
      }
      to += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<size_t>(n);
    }
    return true;
  }

  bool Read(void* buffer, size_t count, size_t* got, std::string* error) override {
    for (;;) {
      const ssize_t n = read(fd_, buffer, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = Reason("reading " + path_ + " failed", errno);
        return false;
      }
      *got = static_cast<size_t>(n);
      // What has been read is not read again: its pages go back at once,
      // for the same reasons as when writing.
      read_ += static_cast<uint64_t>(n);
      if (read_ - dropped_ >= kSpan) {
        const uint64_t upTo = read_ - read_ % kSpan;
        posix_fadvise(fd_, static_cast<off_t>(dropped_), static_cast<off_t>(upTo - dropped_),
                      POSIX_FADV_DONTNEED);
        dropped_ = upTo;
      }
      return true;
    }
  }

 private:
  int fd_;
  uint64_t size_;
  std::string path_;
  uint64_t read_ = 0;     // bytes read so far
  uint64_t dropped_ = 0;  // out of the cache below this offset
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

std::unique_ptr<DurableOutput> PosixDurableFiles::Append(const std::string& path, uint64_t keep,
                                                         std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot open " + path + " for writing", errno);
    return nullptr;
  }
  if (ftruncate(fd, static_cast<off_t>(keep)) != 0 ||
      lseek(fd, static_cast<off_t>(keep), SEEK_SET) < 0) {
    *error = Reason("cannot cut " + path + " back to its last save", errno);
    close(fd);
    return nullptr;
  }
  return std::make_unique<PosixOutput>(fd, path, std::string(), keep);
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
