// The driver library for Linux: the 25 exported functions of the Windows
// library, served through libfuse3. It plays the Windows I/O manager for the
// volume's callbacks: each FUSE request becomes the callback sequence Windows
// would send, with one DOKAN_FILE_INFO per open handle.
//
// Threads: the caller's thread (the program's main thread) runs the exported
// functions. Each mount has one serving thread that runs every callback, one
// request at a time; the handle tables below belong to it alone. The two meet
// only in the instance list (under gLock) and the instance's stop flag, wake
// pipe and stopped state (under its mutex).
#define FUSE_USE_VERSION 314

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/driver_abi.h"
#include "core/filetime.h"
#include "platform/fuse/path_text.h"
#include "platform/fuse/status_errno.h"

namespace orbelune {
namespace {

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kDeleteAccess = 0x00010000u;
constexpr uint32_t kReadAttributes = 0x80u;
constexpr uint32_t kWriteAttributes = 0x100u;
constexpr uint32_t kListDirectory = 0x1u;
// POSIX has no share modes: every handle lets the others do everything.
constexpr uint32_t kShareAll = 0x7u;
constexpr uint32_t kRequestBytes = 1u << 20;

struct Handle {
  DOKAN_FILE_INFO info{};
  std::u16string path;  // the name the callbacks receive, kept current on rename
  std::u16string key;   // upper-cased path while the handle is in the path table
  bool keyed = false;
};

class Instance {
 public:
  DOKAN_OPTIONS* options = nullptr;
  DOKAN_OPERATIONS* ops = nullptr;
  std::string mountPoint;      // as given
  std::string mountPointReal;  // resolved before mounting
  struct fuse* fs = nullptr;
  int wake[2] = {-1, -1};
  uid_t uid = 0;
  gid_t gid = 0;
  // Mounted by root for every user, like a removable drive: nobody's access is
  // checked, so the modes say so.
  bool openToAll = false;
  std::thread thread;
  // Serving thread only: the volume has been told it is unmounted.
  bool closing = false;

  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> stopRequested{false};

  // Serving thread only. Every open handle, and the open handles by
  // upper-cased path, so that a request by path can use an open handle
  // instead of opening (and closing, which may move content) another one.
  std::unordered_set<Handle*> handles;
  std::unordered_multimap<std::u16string, Handle*> byPath;

  void RequestStop() {
    stopRequested.store(true);
    char one = 1;
    if (wake[1] >= 0) {
      ssize_t ignored = write(wake[1], &one, 1);
      (void)ignored;
    }
  }

  Handle* Find(const std::u16string& upper) {
    auto it = byPath.find(upper);
    return it == byPath.end() ? nullptr : it->second;
  }
  void Key(Handle* h) {
    h->key = UpperAscii(h->path);
    h->keyed = true;
    byPath.emplace(h->key, h);
  }
  void Unkey(Handle* h) {
    if (!h->keyed) return;
    auto range = byPath.equal_range(h->key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == h) {
        byPath.erase(it);
        break;
      }
    }
    h->keyed = false;
  }
  // The item at `upper` (and anything below it) has left the namespace.
  void UnkeyTree(const std::u16string& upper) {
    for (Handle* h : handles) {
      if (h->keyed && IsAtOrBelow(h->key, upper)) Unkey(h);
    }
  }
  // Handles at or below `from` now live under `to`.
  void Rekey(const std::u16string& from, const std::u16string& to) {
    std::u16string upperFrom = UpperAscii(from);
    for (Handle* h : handles) {
      if (!h->keyed || !IsAtOrBelow(h->key, upperFrom)) continue;
      Unkey(h);
      h->path = to + h->path.substr(from.size());
      Key(h);
    }
  }
  static bool IsAtOrBelow(const std::u16string& key, const std::u16string& upper) {
    if (key.size() == upper.size()) return key == upper;
    if (upper == u"\\") return true;
    return key.size() > upper.size() && key.compare(0, upper.size(), upper) == 0 &&
           key[upper.size()] == u'\\';
  }
};

std::mutex gLock;
int gInitCount = 0;
std::vector<Instance*> gInstances;

Instance& Current() {
  return *static_cast<Instance*>(fuse_get_context()->private_data);
}
Handle* HandleOf(const fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<Handle*>(fi->fh) : nullptr;
}

// Runs a request body; nothing thrown may reach libfuse's C frames.
template <typename F>
int Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

int Fail(NTSTATUS status) {
  return -ErrnoFromStatus(status);
}

void PrepareInfo(Instance& in, Handle& h) {
  h.info = DOKAN_FILE_INFO{};
  h.info.DokanOptions = in.options;
  h.info.ProcessId = static_cast<uint32_t>(fuse_get_context()->pid);
}

NTSTATUS OpenItem(Instance& in, Handle& h, uint32_t access, uint32_t attributes,
                  uint32_t disposition, uint32_t createOptions) {
  if (in.ops->ZwCreateFile == nullptr) return STATUS_NOT_IMPLEMENTED;
  PrepareInfo(in, h);
  DOKAN_IO_SECURITY_CONTEXT security{};
  NTSTATUS status = in.ops->ZwCreateFile(h.path.c_str(), &security, access, attributes, kShareAll,
                                         disposition, createOptions, &h.info);
  // These dispositions report an existing item this way; the handle is open.
  if (status == STATUS_OBJECT_NAME_COLLISION &&
      (disposition == FILE_OPEN_IF || disposition == FILE_OVERWRITE_IF ||
       disposition == FILE_SUPERSEDE)) {
    status = STATUS_SUCCESS;
  }
  return status;
}

void CloseItem(Instance& in, Handle& h) {
  if (in.ops->Cleanup != nullptr) in.ops->Cleanup(h.path.c_str(), &h.info);
  if (in.ops->CloseFile != nullptr) in.ops->CloseFile(h.path.c_str(), &h.info);
}

// A handle for one request: the request's own, else an open one on the same
// path, else a short-lived one that is closed again afterwards.
template <typename F>
int WithHandle(Instance& in, const char* path, fuse_file_info* fi, uint32_t access, F&& body) {
  if (Handle* own = HandleOf(fi)) return body(*own);
  Handle temp;
  if (int e = VolumePathFromFuse(path, &temp.path)) return e;
  if (Handle* open = in.Find(UpperAscii(temp.path))) return body(*open);
  NTSTATUS status = OpenItem(in, temp, access, 0, FILE_OPEN, 0);
  if (status != STATUS_SUCCESS) return Fail(status);
  struct Closer {
    Instance& in;
    Handle& h;
    ~Closer() { CloseItem(in, h); }
  } closer{in, temp};
  return body(temp);
}

timespec TimespecFromFileTime(const FILETIME& ft) {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  UnixFromFileTime(FromFileTime(ft), &seconds, &nanoseconds);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(nanoseconds);
  return ts;
}

FILETIME FileTimeFromTimespec(const timespec& ts) {
  return ToFileTime(FileTimeFromUnix(ts.tv_sec, ts.tv_nsec));
}

void FillStat(const Instance& in, const BY_HANDLE_FILE_INFORMATION& bi, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  bool directory = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  mode_t mode = directory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  if (in.openToAll) mode |= directory ? 0777 : 0666;
  if (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) mode &= ~static_cast<mode_t>(0222);
  st->st_mode = mode;
  st->st_nlink = directory ? 2 : 1;
  st->st_uid = in.uid;
  st->st_gid = in.gid;
  uint64_t size = (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  st->st_size = static_cast<off_t>(size);
  st->st_blksize = 4096;
  st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  st->st_atim = TimespecFromFileTime(bi.ftLastAccessTime);
  st->st_mtim = TimespecFromFileTime(bi.ftLastWriteTime);
  // The volume keeps no change time; the last write is the closest.
  st->st_ctim = st->st_mtim;
}

NTSTATUS QueryInfo(Instance& in, Handle& h, BY_HANDLE_FILE_INFORMATION* bi) {
  if (in.ops->GetFileInformation == nullptr) return STATUS_NOT_IMPLEMENTED;
  std::memset(bi, 0, sizeof(*bi));
  return in.ops->GetFileInformation(h.path.c_str(), bi, &h.info);
}

// ---- listing ----

struct Listed {
  std::string name;
  uint32_t attributes;
};
// FindFiles' fill function carries no context of its own; one listing runs at
// a time on the serving thread.
thread_local std::vector<Listed>* tListing = nullptr;

int ORBELUNE_API CollectEntry(WIN32_FIND_DATAW* data, DOKAN_FILE_INFO*) {
  if (tListing == nullptr || data == nullptr) return 0;
  try {
    size_t n = 0;
    while (n < kMaxPath && data->cFileName[n] != 0) ++n;
    std::string name = Utf8FromUtf16(std::u16string_view(data->cFileName, n));
    if (name.empty() || name == "." || name == "..") return 0;
    tListing->push_back(Listed{std::move(name), data->dwFileAttributes});
  } catch (...) {
    return 1;
  }
  return 0;
}

NTSTATUS ListDirectory(Instance& in, Handle& h, std::vector<Listed>* out) {
  if (in.ops->FindFiles == nullptr) return STATUS_NOT_IMPLEMENTED;
  tListing = out;
  NTSTATUS status = in.ops->FindFiles(h.path.c_str(), &CollectEntry, &h.info);
  tListing = nullptr;
  return status;
}

// ---- requests ----

void* OpInit(fuse_conn_info* conn, fuse_config* cfg) {
  // Names are case-insensitive while the kernel's cache is not: cache
  // nothing, or another spelling of a renamed or deleted name stays stale.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  // libfuse keeps a deleted file that is still open under a hidden name (by
  // a rename the bridge turns into the deletion itself, see OpRename), so
  // fstat on its handles keeps working.
  cfg->hard_remove = 0;
  cfg->nullpath_ok = 1;
  conn->max_write = kRequestBytes;
  conn->max_readahead = kRequestBytes;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE |
                  FUSE_CAP_WRITEBACK_CACHE);
  return fuse_get_context()->private_data;
}

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    return WithHandle(in, path, fi, kReadAttributes, [&](Handle& h) {
      BY_HANDLE_FILE_INFORMATION bi;
      NTSTATUS status = QueryInfo(in, h, &bi);
      if (status != STATUS_SUCCESS) return Fail(status);
      FillStat(in, bi, st);
      return 0;
    });
  });
}

uint32_t AccessFromFlags(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return kGenericWrite;
    case O_RDWR:
      return kGenericRead | kGenericWrite;
    default:
      return kGenericRead;
  }
}

int OpenHandle(const char* path, fuse_file_info* fi, uint32_t disposition, uint32_t options,
               uint32_t attributes, uint32_t access) {
  Instance& in = Current();
  auto h = std::make_unique<Handle>();
  if (int e = VolumePathFromFuse(path, &h->path)) return e;
  NTSTATUS status = OpenItem(in, *h, access, attributes, disposition, options);
  if (status != STATUS_SUCCESS) return Fail(status);
  try {
    in.handles.insert(h.get());
    in.Key(h.get());
  } catch (...) {
    // The volume's handle is open: it must see its Cleanup and CloseFile.
    in.Unkey(h.get());
    in.handles.erase(h.get());
    CloseItem(in, *h);
    throw;
  }
  Handle* raw = h.release();
  fi->fh = reinterpret_cast<uint64_t>(raw);
  fi->direct_io = 0;
  fi->keep_cache = 0;
  return 0;
}

int OpOpen(const char* path, fuse_file_info* fi) {
  return Guarded([&] {
    uint32_t disposition = (fi->flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN;
    return OpenHandle(path, fi, disposition, FILE_NON_DIRECTORY_FILE, 0,
                      AccessFromFlags(fi->flags));
  });
}

int OpCreate(const char* path, mode_t, fuse_file_info* fi) {
  return Guarded([&] {
    // Without O_EXCL an item that appeared meanwhile is simply opened.
    uint32_t disposition = FILE_CREATE;
    if (!(fi->flags & O_EXCL))
      disposition = (fi->flags & O_TRUNC) ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
    return OpenHandle(path, fi, disposition, FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL,
                      AccessFromFlags(fi->flags));
  });
}

int OpOpendir(const char* path, fuse_file_info* fi) {
  return Guarded(
      [&] { return OpenHandle(path, fi, FILE_OPEN, FILE_DIRECTORY_FILE, 0, kListDirectory); });
}

int CloseHandle(fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    Handle* h = HandleOf(fi);
    if (h == nullptr) return 0;
    in.Unkey(h);
    in.handles.erase(h);
    CloseItem(in, *h);
    delete h;
    fi->fh = 0;
    return 0;
  });
}

int OpRelease(const char*, fuse_file_info* fi) {
  return CloseHandle(fi);
}
int OpReleasedir(const char*, fuse_file_info* fi) {
  return CloseHandle(fi);
}

int OpRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    Handle* h = HandleOf(fi);
    if (h == nullptr) return -EBADF;
    if (in.ops->ReadFile == nullptr) return -EOPNOTSUPP;
    uint32_t done = 0;
    // Straight into libfuse's reply buffer.
    NTSTATUS status = in.ops->ReadFile(h->path.c_str(), buffer, static_cast<uint32_t>(size), &done,
                                       offset, &h->info);
    if (status == STATUS_END_OF_FILE) return 0;
    if (status != STATUS_SUCCESS) return Fail(status);
    return static_cast<int>(std::min<uint32_t>(done, static_cast<uint32_t>(size)));
  });
}

int OpWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    Handle* h = HandleOf(fi);
    if (h == nullptr) return -EBADF;
    if (in.ops->WriteFile == nullptr) return -EOPNOTSUPP;
    uint32_t done = 0;
    NTSTATUS status = in.ops->WriteFile(h->path.c_str(), buffer, static_cast<uint32_t>(size), &done,
                                        offset, &h->info);
    if (status != STATUS_SUCCESS) return Fail(status);
    return static_cast<int>(std::min<uint32_t>(done, static_cast<uint32_t>(size)));
  });
}

int Flush(fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    Handle* h = HandleOf(fi);
    if (h == nullptr || in.ops->FlushFileBuffers == nullptr) return 0;
    return Fail(in.ops->FlushFileBuffers(h->path.c_str(), &h->info));
  });
}
int OpFlush(const char*, fuse_file_info* fi) {
  return Flush(fi);
}
int OpFsync(const char*, int, fuse_file_info* fi) {
  return Flush(fi);
}
int OpFsyncdir(const char*, int, fuse_file_info*) {
  return 0;
}

int OpReaddir(const char*, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
              fuse_readdir_flags) {
  return Guarded([&] {
    Instance& in = Current();
    Handle* h = HandleOf(fi);
    if (h == nullptr) return -EBADF;
    std::vector<Listed> entries;
    NTSTATUS status = ListDirectory(in, *h, &entries);
    if (status != STATUS_SUCCESS) return Fail(status);
    struct stat st {};
    st.st_mode = S_IFDIR;
    filler(buf, ".", &st, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", &st, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const Listed& e : entries) {
      st.st_mode = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) ? S_IFDIR : S_IFREG;
      if (filler(buf, e.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    return 0;
  });
}

int OpMkdir(const char* path, mode_t) {
  return Guarded([&] {
    Instance& in = Current();
    Handle h;
    if (int e = VolumePathFromFuse(path, &h.path)) return e;
    NTSTATUS status = OpenItem(in, h, kGenericRead | kGenericWrite, FILE_ATTRIBUTE_NORMAL,
                               FILE_CREATE, FILE_DIRECTORY_FILE);
    if (status != STATUS_SUCCESS) return Fail(status);
    CloseItem(in, h);
    return 0;
  });
}

// unlink and rmdir: the check callback on a handle of its own, then the
// removal at that handle's Cleanup.
// keepHandlesAs: where the item's open handles are found from now on (a
// deleted file still open); null when no path leads to them any more.
int Remove(const char* path, bool directory, const std::u16string* keepHandlesAs = nullptr) {
  Instance& in = Current();
  Handle h;
  if (int e = VolumePathFromFuse(path, &h.path)) return e;
  NTSTATUS status = OpenItem(in, h, kDeleteAccess, 0, FILE_OPEN,
                             directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
  if (status != STATUS_SUCCESS) return Fail(status);
  auto check = directory ? in.ops->DeleteDirectory : in.ops->DeleteFile;
  status = check != nullptr ? check(h.path.c_str(), &h.info) : STATUS_NOT_IMPLEMENTED;
  if (status == STATUS_SUCCESS) h.info.DeleteOnClose = 1;
  CloseItem(in, h);
  if (status != STATUS_SUCCESS) return Fail(status);
  if (keepHandlesAs != nullptr) {
    in.Rekey(h.path, *keepHandlesAs);
  } else {
    in.UnkeyTree(UpperAscii(h.path));
  }
  return 0;
}

// The name libfuse gives a deleted file that is still open: ".fuse_hidden"
// and 16 hex digits.
bool IsHiddenName(std::string_view path) {
  constexpr std::string_view kPrefix = ".fuse_hidden";
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.size() != kPrefix.size() + 16 || name.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

int OpUnlink(const char* path) {
  return Guarded([&] {
    if (IsHiddenName(path)) {
      // libfuse removes its hidden name after the last handle closed (also
      // while the mount is torn down): the item left the volume already.
      auto* in = static_cast<Instance*>(fuse_get_context()->private_data);
      if (in == nullptr || in->closing) return 0;
      int e = Remove(path, false);
      return e == -ENOENT ? 0 : e;
    }
    return Remove(path, false);
  });
}
int OpRmdir(const char* path) {
  return Guarded([&] { return Remove(path, true); });
}

struct ItemState {
  int error = 0;  // 0, or the negative errno of the look
  bool directory = false;
};

ItemState Look(Instance& in, const char* path) {
  ItemState s;
  s.error = WithHandle(in, path, nullptr, kReadAttributes, [&](Handle& h) {
    BY_HANDLE_FILE_INFORMATION bi;
    NTSTATUS status = QueryInfo(in, h, &bi);
    if (status != STATUS_SUCCESS) return Fail(status);
    s.directory = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return 0;
  });
  return s;
}

int DirectoryEmptiness(Instance& in, const char* path) {
  return WithHandle(in, path, nullptr, kListDirectory, [&](Handle& h) {
    std::vector<Listed> entries;
    NTSTATUS status = ListDirectory(in, h, &entries);
    if (status != STATUS_SUCCESS) return Fail(status);
    return entries.empty() ? 0 : -ENOTEMPTY;
  });
}

int OpRename(const char* from, const char* to, unsigned int flags) {
  return Guarded([&] {
    Instance& in = Current();
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
    bool replace = !(flags & RENAME_NOREPLACE);
    std::u16string source, target;
    if (int e = VolumePathFromFuse(from, &source)) return e;
    if (int e = VolumePathFromFuse(to, &target)) return e;
    std::u16string upperSource = UpperAscii(source);
    std::u16string upperTarget = UpperAscii(target);
    // libfuse hides a deleted file that is still open by renaming it: delete
    // it on the volume instead (its handles keep it) and find its handles
    // under the hidden name, where libfuse now asks for them.
    if (flags == 0 && IsHiddenName(to) && in.Find(upperSource) != nullptr) {
      return Remove(from, false, &target);
    }
    bool sameItem = upperSource == upperTarget;
    if (sameItem && source == target) return 0;
    if (!sameItem) {
      // POSIX rules the volume's move does not know.
      if (Instance::IsAtOrBelow(upperTarget, upperSource)) return -EINVAL;
      ItemState src = Look(in, from);
      if (src.error != 0) return src.error;
      ItemState dst = Look(in, to);
      if (dst.error != 0 && dst.error != -ENOENT) return dst.error;
      if (dst.error == 0) {
        if (!replace) return -EEXIST;
        if (src.directory && !dst.directory) return -ENOTDIR;
        if (!src.directory && dst.directory) return -EISDIR;
        if (dst.directory) {
          if (int e = DirectoryEmptiness(in, to)) return e;
          // The volume never replaces a directory by a move: the empty one
          // goes first.
          if (int e = Remove(to, true)) return e;
        }
      }
    }
    if (in.ops->MoveFile == nullptr) return -EOPNOTSUPP;
    int result = WithHandle(in, from, nullptr, kDeleteAccess, [&](Handle& h) {
      NTSTATUS status =
          in.ops->MoveFile(source.c_str(), target.c_str(), (replace || sameItem) ? 1 : 0, &h.info);
      if (status != STATUS_SUCCESS) return Fail(status);
      // A short-lived handle is closed under its new name, as Windows would.
      if (!h.keyed) h.path = target;
      return 0;
    });
    if (result != 0) return result;
    if (!sameItem) in.UnkeyTree(upperTarget);
    in.Rekey(source, target);
    return 0;
  });
}

int OpTruncate(const char* path, off_t size, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    if (size < 0) return -EINVAL;
    if (in.ops->SetEndOfFile == nullptr) return -EOPNOTSUPP;
    return WithHandle(in, path, fi, kGenericWrite, [&](Handle& h) {
      return Fail(in.ops->SetEndOfFile(h.path.c_str(), size, &h.info));
    });
  });
}

int OpUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    if (in.ops->SetFileTime == nullptr) return -EOPNOTSUPP;
    return WithHandle(in, path, fi, kWriteAttributes, [&](Handle& h) {
      // The volume stores all three times as given: omitted ones keep their
      // current value by passing it back.
      BY_HANDLE_FILE_INFORMATION bi;
      NTSTATUS status = QueryInfo(in, h, &bi);
      if (status != STATUS_SUCCESS) return Fail(status);
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      FILETIME times[2] = {bi.ftLastAccessTime, bi.ftLastWriteTime};
      for (int i = 0; i < 2; ++i) {
        if (tv == nullptr || tv[i].tv_nsec == UTIME_NOW) {
          times[i] = FileTimeFromTimespec(now);
        } else if (tv[i].tv_nsec != UTIME_OMIT) {
          if (tv[i].tv_nsec < 0 || tv[i].tv_nsec >= 1000000000) return -EINVAL;
          times[i] = FileTimeFromTimespec(tv[i]);
        }
      }
      FILETIME creation = bi.ftCreationTime;
      return Fail(in.ops->SetFileTime(h.path.c_str(), &creation, &times[0], &times[1], &h.info));
    });
  });
}

int OpChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    if (in.ops->SetFileAttributes == nullptr) return -EOPNOTSUPP;
    uint32_t attributes = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    return WithHandle(in, path, fi, kWriteAttributes, [&](Handle& h) {
      return Fail(in.ops->SetFileAttributes(h.path.c_str(), attributes, &h.info));
    });
  });
}

int OpChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    // Owners are not kept: only the owner already reported is accepted.
    if ((uid != static_cast<uid_t>(-1) && uid != in.uid) ||
        (gid != static_cast<gid_t>(-1) && gid != in.gid)) {
      return -EPERM;
    }
    return WithHandle(in, path, fi, kReadAttributes, [](Handle&) { return 0; });
  });
}

int OpStatfs(const char*, struct statvfs* st) {
  return Guarded([&] {
    Instance& in = Current();
    Handle volume;
    PrepareInfo(in, volume);
    uint64_t available = 0, total = 0, free = 0;
    if (in.ops->GetDiskFreeSpace != nullptr) {
      NTSTATUS status = in.ops->GetDiskFreeSpace(&available, &total, &free, &volume.info);
      if (status != STATUS_SUCCESS) return Fail(status);
    }
    uint32_t serial = 0, maxName = kMaxNameBytes, flags = 0;
    WCHAR label[64] = {};
    WCHAR fsName[64] = {};
    if (in.ops->GetVolumeInformation != nullptr) {
      NTSTATUS status = in.ops->GetVolumeInformation(label, 64, &serial, &maxName, &flags, fsName,
                                                     64, &volume.info);
      if (status != STATUS_SUCCESS) return Fail(status);
    }
    std::memset(st, 0, sizeof(*st));
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks = total / 4096;
    st->f_bfree = free / 4096;
    st->f_bavail = available / 4096;
    st->f_fsid = serial;
    // The kernel refuses longer names itself only at 1024 bytes; the bridge
    // refuses them at 255, whatever the volume says.
    st->f_namemax = std::min<uint32_t>(maxName, kMaxNameBytes);
    return 0;
  });
}

int OpRefusePerm() {
  return -EPERM;
}
int OpSymlink(const char*, const char*) {
  return OpRefusePerm();
}
int OpLink(const char*, const char*) {
  return OpRefusePerm();
}
int OpMknod(const char*, mode_t, dev_t) {
  return OpRefusePerm();
}
int OpSetxattr(const char*, const char*, const char*, size_t, int) {
  return -EOPNOTSUPP;
}
int OpGetxattr(const char*, const char*, char*, size_t) {
  return -EOPNOTSUPP;
}
int OpListxattr(const char*, char*, size_t) {
  return 0;
}
int OpRemovexattr(const char*, const char*) {
  return -EOPNOTSUPP;
}

fuse_operations MakeOperations() {
  fuse_operations ops{};
  ops.init = OpInit;
  ops.getattr = OpGetattr;
  ops.open = OpOpen;
  ops.create = OpCreate;
  ops.opendir = OpOpendir;
  ops.release = OpRelease;
  ops.releasedir = OpReleasedir;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.flush = OpFlush;
  ops.fsync = OpFsync;
  ops.fsyncdir = OpFsyncdir;
  ops.readdir = OpReaddir;
  ops.mkdir = OpMkdir;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.rename = OpRename;
  ops.truncate = OpTruncate;
  ops.utimens = OpUtimens;
  ops.chmod = OpChmod;
  ops.chown = OpChown;
  ops.statfs = OpStatfs;
  ops.symlink = OpSymlink;
  ops.link = OpLink;
  ops.mknod = OpMknod;
  ops.setxattr = OpSetxattr;
  ops.getxattr = OpGetxattr;
  ops.listxattr = OpListxattr;
  ops.removexattr = OpRemovexattr;
  return ops;
}

// ---- the serving thread ----

void Serve(Instance* in) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  DOKAN_FILE_INFO volumeInfo{};
  volumeInfo.DokanOptions = in->options;
  if (in->ops->Mounted != nullptr) {
    try {
      in->ops->Mounted(in->options->MountPoint, &volumeInfo);
    } catch (...) {
    }
  }
  {
    std::lock_guard<std::mutex> guard(in->lock);
    in->started = true;
  }
  in->changed.notify_all();

  fuse_session* se = fuse_get_session(in->fs);
  fuse_buf buf{};
  pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {in->wake[0], POLLIN, 0}};
  while (!in->stopRequested.load() && !fuse_session_exited(se)) {
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    int received = fuse_session_receive_buf(se, &buf);
    if (received == -EINTR || received == -EAGAIN) continue;
    if (received <= 0) break;  // unmounted from outside, or the device failed
    fuse_session_process_buf(se, &buf);
  }
  free(buf.mem);

  // Handles the kernel will never release now: close them as Windows does at
  // unmount, so every item's handle count drops.
  for (Handle* h : in->handles) {
    CloseItem(*in, *h);
    delete h;
  }
  in->handles.clear();
  in->byPath.clear();
  fuse_unmount(in->fs);
  in->closing = true;
  if (in->ops->Unmounted != nullptr) in->ops->Unmounted(&volumeInfo);
  fuse_destroy(in->fs);
  in->fs = nullptr;
  {
    std::lock_guard<std::mutex> guard(in->lock);
    in->stopped = true;
  }
  in->changed.notify_all();
}

std::string TrimSlashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The kernel starts a mount's read-ahead at 128 KiB whatever the file system
// asks; sequential reads come in 1 MiB requests only once it is raised. Root
// may raise it; for anyone else this does nothing.
void RaiseReadAhead(const std::string& mountPoint) {
  struct stat st {};
  if (stat(mountPoint.c_str(), &st) != 0) return;
  std::string knob = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                     std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
  int fd = open(knob.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string value = std::to_string(kRequestBytes / 1024);
  ssize_t ignored = write(fd, value.data(), value.size());
  (void)ignored;
  close(fd);
}

int CreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations, DOKAN_HANDLE* handle) {
  if (handle != nullptr) *handle = nullptr;
  if (options == nullptr || operations == nullptr || handle == nullptr) return DOKAN_ERROR;
  if (options->Version < 200) return DOKAN_VERSION_ERROR;
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (gInitCount == 0) return DOKAN_ERROR;
  }
  if (options->MountPoint == nullptr) return DOKAN_MOUNT_POINT_ERROR;
  size_t n = 0;
  while (options->MountPoint[n] != 0) ++n;
  auto in = std::make_unique<Instance>();
  in->options = options;
  in->ops = operations;
  in->mountPoint = TrimSlashes(Utf8FromUtf16(std::u16string_view(options->MountPoint, n)));
  struct stat st {};
  if (in->mountPoint.empty() || stat(in->mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return DOKAN_MOUNT_POINT_ERROR;
  char resolved[PATH_MAX];
  in->mountPointReal =
      realpath(in->mountPoint.c_str(), resolved) != nullptr ? resolved : in->mountPoint;
  in->uid = geteuid();
  in->gid = getegid();

  std::vector<std::string> argText = {"orbelune", "-o", "fsname=orbelune,subtype=orbelune"};
  // Root mounts for everyone, as a drive would be; a user's mount stays theirs.
  if (options->Options & DOKAN_OPTION_WRITE_PROTECT) {
    argText.push_back("-o");
    argText.push_back("ro");
  }
  if ((options->Options & DOKAN_OPTION_DEBUG) && (options->Options & DOKAN_OPTION_STDERR)) {
    argText.push_back("-d");  // libfuse traces every request on standard error
  }
  in->openToAll = geteuid() == 0;
  if (in->openToAll) {
    argText.push_back("-o");
    argText.push_back("allow_other");
  }
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_operations fops = MakeOperations();
  in->fs = fuse_new(&args, &fops, sizeof(fops), in.get());
  fuse_opt_free_args(&args);
  if (in->fs == nullptr) return DOKAN_START_ERROR;
  if (fuse_mount(in->fs, in->mountPoint.c_str()) != 0) {
    fuse_destroy(in->fs);
    return DOKAN_MOUNT_ERROR;
  }
  if (pipe2(in->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    fuse_unmount(in->fs);
    fuse_destroy(in->fs);
    return DOKAN_START_ERROR;
  }
  Instance* raw = in.get();
  try {
    raw->thread = std::thread(Serve, raw);
  } catch (...) {
    fuse_unmount(raw->fs);
    fuse_destroy(raw->fs);
    close(raw->wake[0]);
    close(raw->wake[1]);
    return DOKAN_START_ERROR;
  }
  {
    std::unique_lock<std::mutex> guard(raw->lock);
    raw->changed.wait(guard, [&] { return raw->started; });
  }
  RaiseReadAhead(raw->mountPoint);
  {
    std::lock_guard<std::mutex> guard(gLock);
    gInstances.push_back(in.release());
  }
  *handle = raw;
  return DOKAN_SUCCESS;
}

// Unmounts if needed, waits for the serving thread and frees the instance.
void CloseInstance(Instance* in) {
  {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = std::find(gInstances.begin(), gInstances.end(), in);
    if (it == gInstances.end()) return;
    gInstances.erase(it);
  }
  in->RequestStop();
  if (in->thread.joinable()) {
    if (in->thread.get_id() == std::this_thread::get_id()) {
      in->thread.detach();  // from a callback: the thread ends by itself
      return;
    }
    in->thread.join();
  }
  close(in->wake[0]);
  close(in->wake[1]);
  delete in;
}

Instance* Known(DOKAN_HANDLE handle) {
  std::lock_guard<std::mutex> guard(gLock);
  auto it = std::find(gInstances.begin(), gInstances.end(), static_cast<Instance*>(handle));
  return it == gInstances.end() ? nullptr : *it;
}

}  // namespace
}  // namespace orbelune

// ---- exports: the names and shapes of the Windows library ----

using namespace orbelune;

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

BRIDGE_EXPORT void DokanInit() {
  std::lock_guard<std::mutex> guard(gLock);
  ++gInitCount;
}

BRIDGE_EXPORT void DokanShutdown() {
  std::vector<Instance*> left;
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (gInitCount == 0 || --gInitCount > 0) return;
    left = gInstances;
  }
  for (Instance* in : left) CloseInstance(in);
}

BRIDGE_EXPORT int DokanCreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations,
                                        DOKAN_HANDLE* handle) {
  try {
    return CreateFileSystem(options, operations, handle);
  } catch (...) {
    return DOKAN_START_ERROR;
  }
}

BRIDGE_EXPORT BOOL DokanRemoveMountPoint(const WCHAR* mountPoint) {
  if (mountPoint == nullptr) return 0;
  try {
    size_t n = 0;
    while (mountPoint[n] != 0) ++n;
    std::string text = TrimSlashes(Utf8FromUtf16(std::u16string_view(mountPoint, n)));
    std::lock_guard<std::mutex> guard(gLock);
    for (Instance* in : gInstances) {
      if (in->mountPoint == text || in->mountPointReal == text) {
        in->RequestStop();
        return 1;
      }
    }
  } catch (...) {
  }
  return 0;
}

BRIDGE_EXPORT void DokanCloseHandle(DOKAN_HANDLE handle) {
  if (Instance* in = Known(handle)) CloseInstance(in);
}

BRIDGE_EXPORT BOOL DokanIsFileSystemRunning(DOKAN_HANDLE handle) {
  Instance* in = Known(handle);
  if (in == nullptr) return 0;
  std::lock_guard<std::mutex> guard(in->lock);
  return in->stopped ? 0 : 1;
}

// 0 when the file system has stopped, 258 (a wait timeout) otherwise.
BRIDGE_EXPORT uint32_t DokanWaitForFileSystemClosed(DOKAN_HANDLE handle, uint32_t milliseconds) {
  Instance* in = Known(handle);
  if (in == nullptr) return 0;
  std::unique_lock<std::mutex> guard(in->lock);
  auto stopped = [&] { return in->stopped; };
  if (milliseconds == 0xFFFFFFFFu) {
    in->changed.wait(guard, stopped);
    return 0;
  }
  return in->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), stopped) ? 0 : 258;
}

BRIDGE_EXPORT int DokanMain(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations) {
  DOKAN_HANDLE handle = nullptr;
  int result = DokanCreateFileSystem(options, operations, &handle);
  if (result != DOKAN_SUCCESS) return result;
  DokanWaitForFileSystemClosed(handle, 0xFFFFFFFFu);
  DokanCloseHandle(handle);
  return DOKAN_SUCCESS;
}

// The remaining functions answer as a library without the feature would.
BRIDGE_EXPORT BOOL DokanRegisterWaitForFileSystemClosed(DOKAN_HANDLE, void*, void*, uint32_t) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanUnregisterWaitForFileSystemClosed(DOKAN_HANDLE, BOOL) {
  return 0;
}
// Drive letters do not exist here.
BRIDGE_EXPORT BOOL DokanUnmount(WCHAR) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanIsNameInExpression(const WCHAR*, const WCHAR*, BOOL) {
  return 0;
}
BRIDGE_EXPORT uint32_t DokanVersion() {
  return 231;
}
// No kernel driver of its own: FUSE serves in its place.
BRIDGE_EXPORT uint32_t DokanDriverVersion() {
  return 0;
}
BRIDGE_EXPORT BOOL DokanResetTimeout(uint32_t, DOKAN_FILE_INFO*) {
  return 0;
}
BRIDGE_EXPORT void* DokanOpenRequestorToken(DOKAN_FILE_INFO*) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
}
BRIDGE_EXPORT void* DokanGetMountPointList(BOOL, uint32_t* count) {
  if (count != nullptr) *count = 0;
  return nullptr;
}
BRIDGE_EXPORT void DokanReleaseMountPointList(void*) {}
BRIDGE_EXPORT void DokanMapKernelToUserCreateFileFlags(
    uint32_t desiredAccess, uint32_t fileAttributes, uint32_t, uint32_t createDisposition,
    uint32_t* outDesiredAccess, uint32_t* outFlagsAndAttributes, uint32_t* outCreationDisposition) {
  if (outDesiredAccess != nullptr) *outDesiredAccess = desiredAccess;
  if (outFlagsAndAttributes != nullptr) *outFlagsAndAttributes = fileAttributes;
  if (outCreationDisposition != nullptr) {
    // CREATE_NEW 1, CREATE_ALWAYS 2, OPEN_EXISTING 3, OPEN_ALWAYS 4, TRUNCATE_EXISTING 5.
    static const uint32_t kUser[] = {2, 3, 1, 4, 5, 2};
    *outCreationDisposition = createDisposition < 6 ? kUser[createDisposition] : 0;
  }
}
BRIDGE_EXPORT BOOL DokanNotifyCreate(DOKAN_HANDLE, const WCHAR*, BOOL) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanNotifyDelete(DOKAN_HANDLE, const WCHAR*, BOOL) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanNotifyUpdate(DOKAN_HANDLE, const WCHAR*) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanNotifyXAttrUpdate(DOKAN_HANDLE, const WCHAR*) {
  return 0;
}
BRIDGE_EXPORT BOOL DokanNotifyRename(DOKAN_HANDLE, const WCHAR*, const WCHAR*, BOOL, BOOL) {
  return 0;
}
BRIDGE_EXPORT NTSTATUS DokanNtStatusFromWin32(uint32_t error) {
  switch (error) {
    case 0:
      return STATUS_SUCCESS;
    case 2:  // file not found
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case 3:  // path not found
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case 5:  // access denied
      return STATUS_ACCESS_DENIED;
    case 80:   // file exists
    case 183:  // already exists
      return STATUS_OBJECT_NAME_COLLISION;
    case 112:  // disk full
      return STATUS_DISK_FULL;
    case 145:  // directory not empty
      return STATUS_DIRECTORY_NOT_EMPTY;
    default:
      return Status(0xC0000001);  // unsuccessful
  }
}
