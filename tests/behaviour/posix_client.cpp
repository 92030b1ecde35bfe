/*
 * Carries out drive requests as Linux system calls below a mount directory and reports failures as
 * shared outcomes. Path requests go through Native, which builds a UTF-8 path under root_, while
 * handle requests use the file descriptor itself as the handle. Open records descriptors in open_,
 * Close drops them and the destructor closes the rest. A failing call leaves its reason in errno,
 * so it must be turned into an Answer before another call can overwrite it.
 */
#include "behaviour/posix_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fuse/path_text.h"

namespace orbelune::behaviour {

namespace {

Answer Errno() {
  return AnswerFromErrno(errno);
}
// For calls that return 0 on success; any other value counts as failure and errno is read at once.
Answer Result(int result) {
  return result == 0 ? Ok() : Errno();
}

// Ticks are 100 ns units counted from 1970; a finer remainder is dropped.
Ticks TicksOf(const timespec& ts) {
  return static_cast<Ticks>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}
// Floors, so that times before 1970 keep a non-negative nanosecond part.
timespec TimespecOf(Ticks t) {
  Ticks seconds = t / 10000000, rest = t % 10000000;
  // Division truncates toward zero, so t = -1 gives seconds 0 and rest -1; borrowing a second
  // makes that -1 s and 999999900 ns, which TicksOf turns back into -1.
  if (rest < 0) {
    rest += 10000000;
    seconds -= 1;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

ItemInfo InfoOf(const struct stat& st) {
  ItemInfo info;
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  // Read-only means that nobody has a write bit: 0444 qualifies, 0644 does not. The creation time
  // keeps its default, as nothing here fills it.
  info.readOnly = (st.st_mode & 0222) == 0;
  info.accessTime = TicksOf(st.st_atim);
  info.writeTime = TicksOf(st.st_mtim);
  return info;
}

int FlagsOf(OpenMode mode) {
  switch (mode) {
    case OpenMode::kExisting:
      return 0;
    case OpenMode::kNew:
      return O_CREAT | O_EXCL;
    case OpenMode::kAlways:
      return O_CREAT;
    case OpenMode::kTruncateExisting:
      return O_TRUNC;
    case OpenMode::kReplace:
      return O_CREAT | O_TRUNC;
  }
  return 0;
}

}  // namespace

Answer AnswerFromErrno(int error) {
  struct Row {
    int error;
    Outcome outcome;
  };
  // The row for 0 is needed by List, which passes errno on even after a complete listing.
  static constexpr Row kTable[] = {
      {0, Outcome::kOk},
      {ENOENT, Outcome::kNotFound},
      {EEXIST, Outcome::kExists},
      {ENOTEMPTY, Outcome::kNotEmpty},
      {EISDIR, Outcome::kIsDirectory},
      {ENOTDIR, Outcome::kNotDirectory},
      {EINVAL, Outcome::kInvalid},
      {ENAMETOOLONG, Outcome::kInvalid},
      {ENOSPC, Outcome::kNoSpace},
      {EFBIG, Outcome::kTooLarge},
      {EACCES, Outcome::kDenied},
      {EPERM, Outcome::kDenied},
      {EOPNOTSUPP, Outcome::kUnsupported},
      {ENOSYS, Outcome::kUnsupported},
      {EIO, Outcome::kIoError},
  };
  std::string text = "errno " + std::to_string(error) + " " + std::strerror(error);
  for (const Row& row : kTable) {
    if (row.error == error) return Answer{row.outcome, text};
  }
  return Answer{Outcome::kOther, text};
}

// A case that fails half way must not leave its descriptors open on the
// mount.
PosixClient::~PosixClient() {
  for (int fd : open_) close(fd);
}

std::string PosixClient::Native(const std::u16string& path) const {
  return root_ + "/" + Utf8FromUtf16(FromRoot(path, u'/'));
}

bool PosixClient::Pause() {
  usleep(10000);
  return true;
}

Answer PosixClient::Open(const std::u16string& path, OpenMode mode, Handle* h) {
  *h = 0;
  // No flag from FlagsOf changes the access mode: every handle is opened for both reading and
  // writing, so a file that refuses either cannot be opened here.
  int fd = open(Native(path).c_str(), O_RDWR | O_CLOEXEC | FlagsOf(mode), 0644);
  if (fd < 0) return Errno();
  if (fd == 0) {  // standard input was closed; 0 is never a handle
    // Asking for 3 or higher also keeps the copy off standard output and standard error, should
    // those be closed too.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    if (moved < 0) return Errno();
    fd = moved;
  }
  open_.insert(fd);
  *h = fd;
  return Ok();
}

Answer PosixClient::Close(Handle h) {
  // Forgotten before closing, because Linux frees the number even when close reports an error; a
  // later close in the destructor could hit an unrelated file that got the same number.
  open_.erase(h);
  return Result(close(h));
}

Answer PosixClient::Read(Handle h, uint64_t offset, size_t length, Bytes* out) {
  return ReadInPieces(offset, length, out, [&](uint64_t at, uint8_t* into, size_t n, size_t* done) {
    // pread takes its own offset and leaves the file position alone. At the end of the file it
    // returns 0, which is reported as success with nothing done.
    ssize_t got = pread(h, into, n, static_cast<off_t>(at));
    if (got < 0) return Errno();
    *done = static_cast<size_t>(got);
    return Ok();
  });
}

Answer PosixClient::Write(Handle h, uint64_t offset, const Bytes& data) {
  return WriteInPieces(offset, data, [&](uint64_t at, const uint8_t* from, size_t n, size_t* done) {
    ssize_t put = pwrite(h, from, n, static_cast<off_t>(at));
    if (put < 0) return Errno();
    *done = static_cast<size_t>(put);
    return Ok();
  });
}

Answer PosixClient::Append(Handle h, const Bytes& data) {
  iovec piece{const_cast<uint8_t*>(data.data()), data.size()};
  // RWF_APPEND makes this one write go to the end of the file although the descriptor was opened
  // without O_APPEND. With it, the offset -1 does not choose where the data goes.
  ssize_t n = pwritev2(h, &piece, 1, -1, RWF_APPEND);
  if (n < 0) return Errno();
  // A short append is reported, not continued: a second call could land behind data that someone
  // else appended in between.
  if (static_cast<size_t>(n) != data.size()) return Answer{Outcome::kOther, "a short append"};
  return Ok();
}

Answer PosixClient::Resize(Handle h, uint64_t size) {
  return Result(ftruncate(h, static_cast<off_t>(size)));
}

Answer PosixClient::Info(Handle h, ItemInfo* out) {
  struct stat st {};
  if (fstat(h, &st) != 0) return Errno();
  *out = InfoOf(st);
  return Ok();
}

Answer PosixClient::Stat(const std::u16string& path, ItemInfo* out) {
  struct stat st {};
  if (stat(Native(path).c_str(), &st) != 0) return Errno();
  *out = InfoOf(st);
  return Ok();
}

Answer PosixClient::Truncate(const std::u16string& path, uint64_t size) {
  return Result(truncate(Native(path).c_str(), static_cast<off_t>(size)));
}

Answer PosixClient::MakeDirectory(const std::u16string& path) {
  return Result(mkdir(Native(path).c_str(), 0755));
}

Answer PosixClient::RemoveDirectory(const std::u16string& path) {
  return Result(rmdir(Native(path).c_str()));
}

Answer PosixClient::DeleteFile(const std::u16string& path) {
  return Result(unlink(Native(path).c_str()));
}

Answer PosixClient::Rename(const std::u16string& from, const std::u16string& to, bool replace) {
  // Without replace, the kernel checks for the target and renames in one step, so an existing
  // target gives EEXIST and thus kExists.
  return Result(renameat2(AT_FDCWD, Native(from).c_str(), AT_FDCWD, Native(to).c_str(),
                          replace ? 0 : RENAME_NOREPLACE));
}

Answer PosixClient::List(const std::u16string& path, std::vector<Entry>* out) {
  out->clear();
  int fd = open(Native(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno();
  // On success the stream owns fd and closedir closes it, yet fd stays usable for fstatat below.
  // On failure fd is still ours to close.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    Answer a = Errno();
    close(fd);
    return a;
  }
  // readdir returns null both at the end and on an error; errno, cleared here, tells the two apart
  // after the loop.
  errno = 0;
  while (dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry entry;
    if (!Utf16FromUtf8(name, &entry.name)) {
      closedir(dir);
      return Answer{Outcome::kOther, "a listed name is not UTF-8"};
    }
    struct stat st {};
    // Looked up relative to the open directory, so no full path is needed; a symbolic link is
    // described itself, not its target.
    if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Answer a = Errno();
      closedir(dir);
      return a;
    }
    entry.directory = S_ISDIR(st.st_mode);
    entry.size = static_cast<uint64_t>(st.st_size);
    out->push_back(std::move(entry));
  }
  Answer a = Errno();
  closedir(dir);
  return a;
}

Answer PosixClient::SetTimes(const std::u16string& path, std::optional<Ticks> access,
                             std::optional<Ticks> write) {
  timespec times[2] = {TimespecOf(access.value_or(0)), TimespecOf(write.value_or(0))};
  // UTIME_OMIT leaves that time as it is, so the 0 used in place of a missing value is never
  // stored.
  if (!access) times[0].tv_nsec = UTIME_OMIT;
  if (!write) times[1].tv_nsec = UTIME_OMIT;
  return Result(utimensat(AT_FDCWD, Native(path).c_str(), times, 0));
}

Answer PosixClient::SetReadOnly(const std::u16string& path, bool readOnly) {
  struct stat st {};
  std::string native = Native(path);
  if (stat(native.c_str(), &st) != 0) return Errno();
  // The mode is rebuilt from a fixed base and not from the current bits: a directory becomes 0555
  // or 0755, a file 0444 or 0644.
  mode_t mode = S_ISDIR(st.st_mode) ? 0755 : 0644;
  return Result(chmod(native.c_str(), readOnly ? mode & ~0222 : mode));
}

Answer PosixClient::Space(SpaceInfo* out) {
  struct statvfs st {};
  if (statvfs(root_.c_str(), &st) != 0) return Errno();
  // statvfs counts blocks in units of f_frsize, so each count is scaled to bytes.
  out->total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  out->free = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  out->available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  out->maxNameLength = static_cast<uint32_t>(st.f_namemax);
  return Ok();
}

}  // namespace orbelune::behaviour
