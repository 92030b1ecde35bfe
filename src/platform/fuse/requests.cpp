// The bridge's request handlers on open handles and metadata: each FUSE
// request becomes the callback sequence Windows would send, through the
// instance's I/O-manager client.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/filetime.h"
#include "platform/fuse/open_directories.h"
#include "platform/fuse/request_support.h"
#include "tree/read_only_rule.h"

namespace orbelune::bridge {

int NoRoom(Instance& in, uint64_t end) {
  uint64_t available = 0, total = 0, free = 0;
  if (in.client.GetDiskFreeSpace(&available, &total, &free) == STATUS_SUCCESS && end > total) {
    return -EFBIG;
  }
  return -ENOSPC;
}

int WriteAnswer(Instance& in, const TransferOutcome& outcome, uint64_t end) {
  if (outcome.status == STATUS_DISK_FULL) return NoRoom(in, end);
  if (outcome.status != STATUS_SUCCESS) return ErrnoOf(outcome.status);
  return static_cast<int>(outcome.bytes);
}

namespace {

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

// The Windows fields every volume has: size, blocks and times, and a mode
// and owner made up from the attributes, as a Windows volume has none.
void FillStat(const Instance& in, const BY_HANDLE_FILE_INFORMATION& bi, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  bool directory = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  mode_t mode = directory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  if (in.openToAll) mode |= directory ? 0777 : 0666;
  st->st_mode = static_cast<mode_t>(ModeUnderAttributes(mode, bi.dwFileAttributes));
  st->st_nlink = bi.nNumberOfLinks == 0 ? 0 : (directory ? 2 : 1);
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

static_assert(kPosixTypeMask == S_IFMT && kPosixDirectory == S_IFDIR && kPosixRegular == S_IFREG &&
              kPosixSymlink == S_IFLNK && kPosixFifo == S_IFIFO && kPosixSocket == S_IFSOCK &&
              kPosixCharDevice == S_IFCHR && kPosixBlockDevice == S_IFBLK);

// What a volume that keeps POSIX attributes adds: its mode, owner, device,
// change time, links and serial number.
void AddPosix(const Instance& in, const ORBELUNE_POSIX_ATTRIBUTES& pa, bool root, struct stat* st) {
  bool linked = st->st_nlink > 0;
  st->st_mode = pa.Mode;
  // A drive shared with every user starts with a root like /tmp's.
  if (root && (pa.Flags & kPosixModeIsDefault) && in.openToAll) {
    st->st_mode = S_IFDIR | S_ISVTX | 0777;
  }
  st->st_nlink = S_ISDIR(pa.Mode) ? (linked ? 2 : 0) : (linked ? 1 : 0);
  st->st_uid = pa.Uid == kPosixNoOwner ? in.uid : pa.Uid;
  st->st_gid = pa.Gid == kPosixNoOwner ? in.gid : pa.Gid;
  st->st_rdev = static_cast<dev_t>(pa.Device);
  st->st_ctim = TimespecFromFileTime(ToFileTime(pa.ChangeTime));
  st->st_ino = static_cast<ino_t>(pa.Serial);
}

NTSTATUS QueryInfo(Instance& in, OpenHandle& h, BY_HANDLE_FILE_INFORMATION* bi) {
  std::memset(bi, 0, sizeof(*bi));
  return in.client.GetInfo(h, bi);
}

struct Listed {
  std::string name;
  mode_t type;
  ino_t serial;  // 0 when the volume gives none
};

NTSTATUS ListDirectory(Instance& in, OpenHandle& h, std::vector<Listed>* out) {
  auto add = [&](const WIN32_FIND_DATAW& data, mode_t type, ino_t serial) {
    size_t n = 0;
    while (n < kMaxPath && data.cFileName[n] != 0) ++n;
    std::string name = Utf8FromUtf16(std::u16string_view(data.cFileName, n));
    if (name.empty() || name == "." || name == "..") return;
    out->push_back(Listed{std::move(name), type, serial});
  };
  if (in.client.KeepsPosix()) {
    return in.client.FindFilesPosix(
        h, [&](const WIN32_FIND_DATAW& data, const ORBELUNE_POSIX_ATTRIBUTES& pa) {
          add(data, pa.Mode & S_IFMT, static_cast<ino_t>(pa.Serial));
        });
  }
  return in.client.FindFiles(h, [&](const WIN32_FIND_DATAW& data) {
    add(data, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? S_IFDIR : S_IFREG, 0);
  });
}

// The caller of the request being served.
const fuse_context& Caller() {
  return *fuse_get_context();
}

void* OpInit(fuse_conn_info* conn, fuse_config* cfg) {
  auto* in = static_cast<Instance*>(fuse_get_context()->private_data);
  // Names are case-insensitive while the kernel's cache is not: cache
  // nothing, or another spelling of a renamed or deleted name stays stale.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // Every item has a serial number of its own (also under another spelling
  // of its name, which the kernel takes for another node).
  cfg->use_ino = in->client.KeepsPosix() ? 1 : 0;
  // The node of a path stays known for as long as its item lives, also after
  // the kernel forgot it: a file handle (name_to_handle_at) finds its item
  // again after the caches were dropped.
  cfg->remember = -1;
  // libfuse keeps a deleted file that is still open under a hidden name (by
  // a rename the bridge turns into the deletion itself, see OpRename), so
  // fstat on its handles keeps working.
  cfg->hard_remove = 0;
  cfg->nullpath_ok = 1;
  conn->max_write = in->maxWrite;
  conn->max_readahead = kRequestBytes;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // The bridge splices large writes itself (door.h); libfuse's own
  // splicing needs a pipe larger than anyone but root may make.
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE |
                  FUSE_CAP_WRITEBACK_CACHE);
  return in;
}

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    return WithHandle(in, path, fi, kReadAttributes,
                      [&](OpenHandle& h) { return StatOf(in, h, st); });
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

// A handle the kernel keeps until its release. A new item gets `mode` and the
// caller as its owner.
int OpenKept(const char* path, fuse_file_info* fi, uint32_t disposition, uint32_t options,
             uint32_t attributes, uint32_t access, mode_t mode = 0) {
  Instance& in = Current();
  if (OpenHandle* held = HeldForRequest(in)) {
    // A node set aside, opened again through its file handle: its own item,
    // which no path leads to any more, shares the handle it is held by.
    if (fi->flags & O_TRUNC) {
      if (int e = ErrnoOf(in.client.SetEndOfFile(*held, 0))) return e;
    }
    ++in.sharedOpens[held];
    fi->fh = reinterpret_cast<uint64_t>(held);
    fi->direct_io = 0;
    fi->keep_cache = 0;
    return 0;
  }
  std::u16string volumePath;
  if (int e = VolumePathOf(in, path, &volumePath)) return e;
  OpenHandle* h = nullptr;
  NTSTATUS status =
      in.client.Open(Request(volumePath, access, disposition, options, attributes), &h);
  if (h == nullptr) return ErrnoOf(status);
  if (CreateMadeItem(status, disposition)) {
    if (int e = GiveNewItemOwner(in, *h, mode)) {
      in.client.Close(h);
      return e;
    }
  }
  fi->fh = reinterpret_cast<uint64_t>(h);
  fi->direct_io = 0;
  fi->keep_cache = 0;
  return 0;
}

int OpOpen(const char* path, fuse_file_info* fi) {
  return Guarded([&] {
    uint32_t disposition = (fi->flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN;
    return OpenKept(path, fi, disposition, FILE_NON_DIRECTORY_FILE, 0, AccessFromFlags(fi->flags));
  });
}

int OpCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  return Guarded([&] {
    // Without O_EXCL an item that appeared meanwhile is simply opened.
    uint32_t disposition = FILE_CREATE;
    if (!(fi->flags & O_EXCL))
      disposition = (fi->flags & O_TRUNC) ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
    return OpenKept(path, fi, disposition, FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL,
                    AccessFromFlags(fi->flags), mode);
  });
}

int OpOpendir(const char* path, fuse_file_info* fi) {
  return Guarded([&] {
    int e = OpenKept(path, fi, FILE_OPEN, FILE_DIRECTORY_FILE, 0, kListDirectory);
    if (e == 0) DirectoryOpened(Current(), HandleOf(fi));
    return e;
  });
}

int OpRelease(const char*, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    OpenHandle* h = HandleOf(fi);
    if (h != nullptr && Released(in, h)) in.client.Close(h);
    fi->fh = 0;
    return 0;
  });
}

int OpRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return Guarded([&] {
    OpenHandle* h = HandleOf(fi);
    if (h == nullptr) return -EBADF;
    uint32_t done = 0;
    // Straight into libfuse's reply buffer.
    const auto asked = static_cast<uint32_t>(size);
    NTSTATUS status = Current().client.Read(*h, buffer, asked, &done, offset);
    return ReadAnswer(ReadOutcome(status, done, asked));
  });
}

int OpWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return Guarded([&] {
    OpenHandle* h = HandleOf(fi);
    if (h == nullptr) return -EBADF;
    uint32_t done = 0;
    Instance& in = Current();
    const auto asked = static_cast<uint32_t>(size);
    NTSTATUS status = in.client.Write(*h, buffer, asked, &done, offset);
    return WriteAnswer(in, WriteOutcome(status, done, asked), static_cast<uint64_t>(offset) + size);
  });
}

// FLUSH comes at every close(), where Windows sends nothing of the kind
// (its close is Cleanup, at release); FlushFileBuffers answers explicit
// flushes only. ENOSYS tells the kernel to treat every later FLUSH as done
// without a round trip; close() still returns 0.
int OpFlushAtClose(const char*, fuse_file_info*) {
  return -ENOSYS;
}
// fsync is the explicit flush: a volume without the callback has nothing to
// flush.
int OpFsync(const char*, int, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    OpenHandle* h = HandleOf(fi);
    if (h == nullptr || in.client.Operations().FlushFileBuffers == nullptr) return 0;
    return ErrnoOf(in.client.Flush(*h));
  });
}
int OpFsyncdir(const char*, int, fuse_file_info*) {
  return 0;
}

int OpReaddir(const char*, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
              fuse_readdir_flags) {
  return Guarded([&] {
    OpenHandle* h = HandleOf(fi);
    if (h == nullptr) return -EBADF;
    Instance& in = Current();
    std::vector<Listed> entries;
    NTSTATUS status = ListDirectory(in, *h, &entries);
    if (status != STATUS_SUCCESS) return ErrnoOf(status);
    // Serial numbers are inode numbers here, and an entry numbered 0 would be
    // skipped by readdir: the parent's is not known, as libfuse says it.
    constexpr ino_t kUnknown = 0xffffffffu;
    ORBELUNE_POSIX_ATTRIBUTES self{};
    if (in.client.KeepsPosix()) {
      status = in.client.GetPosix(*h, &self);
      if (status != STATUS_SUCCESS) return ErrnoOf(status);
    }
    struct stat st {};
    st.st_mode = S_IFDIR;
    st.st_ino = self.Serial != 0 ? static_cast<ino_t>(self.Serial) : kUnknown;
    filler(buf, ".", &st, 0, static_cast<fuse_fill_dir_flags>(0));
    st.st_ino = kUnknown;
    filler(buf, "..", &st, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const Listed& e : entries) {
      st.st_mode = e.type;
      st.st_ino = e.serial != 0 ? e.serial : kUnknown;
      if (filler(buf, e.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    return 0;
  });
}

int OpTruncate(const char* path, off_t size, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    if (size < 0) return -EINVAL;
    return WithHandle(in, path, fi, kGenericWrite, [&](OpenHandle& h) {
      NTSTATUS status = in.client.SetEndOfFile(h, size);
      return status == STATUS_DISK_FULL ? NoRoom(in, static_cast<uint64_t>(size)) : ErrnoOf(status);
    });
  });
}

int OpUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    if (in.client.Operations().SetFileTime == nullptr) return -EOPNOTSUPP;
    return WithHandle(in, path, fi, kWriteAttributes, [&](OpenHandle& h) {
      // The volume stores all three times as given: omitted ones keep their
      // current value by passing it back.
      BY_HANDLE_FILE_INFORMATION bi;
      NTSTATUS status = QueryInfo(in, h, &bi);
      if (status != STATUS_SUCCESS) return ErrnoOf(status);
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
      return ErrnoOf(in.client.SetTimes(h, &creation, &times[0], &times[1]));
    });
  });
}

// Without default_permissions (a mount only its owner reaches) the kernel
// checks nothing; these are the rules it would apply. Root may do anything;
// otherwise only the item's owner changes its mode, gives its group to one
// of the owner's own groups, and never gives the item away.
bool InGroup(gid_t gid) {
  if (Caller().gid == gid) return true;
  gid_t groups[256];
  int n = fuse_getgroups(256, groups);
  for (int i = 0; i < std::min(n, 256); ++i) {
    if (groups[i] == gid) return true;
  }
  return false;
}

int CheckOwnerChange(const struct stat& st, bool mode, uid_t uid, gid_t gid) {
  const uid_t caller = Caller().uid;
  if (caller == 0) return 0;
  if (uid != static_cast<uid_t>(-1) && uid != st.st_uid) return -EPERM;
  bool regroup = gid != static_cast<gid_t>(-1) && gid != st.st_gid;
  if ((mode || regroup) && caller != st.st_uid) return -EPERM;
  if (regroup && !InGroup(gid)) return -EPERM;
  return 0;
}

// A write or truncate by another user makes the kernel clear the file's
// set-user-ID and set-group-ID bits through a mode change on that user's
// behalf; a user's own chmod of another's file never gets here (the kernel
// refuses it first on a shared drive, and nobody else reaches a private one).
bool OnlyClearsSetIds(mode_t current, mode_t asked) {
  constexpr mode_t kSetIds = S_ISUID | S_ISGID;
  current &= 07777;
  asked &= 07777;
  return asked != current && (asked & ~kSetIds) == (current & ~kSetIds) && (asked & ~current) == 0;
}

int OpChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    if (in.client.KeepsPosix()) {
      return WithHandle(in, path, fi, kWriteAttributes, [&](OpenHandle& h) {
        struct stat st {};
        if (int e = StatOf(in, h, &st)) return e;
        if (!OnlyClearsSetIds(st.st_mode, mode)) {
          if (int e = CheckOwnerChange(st, true, -1, -1)) return e;
        }
        ORBELUNE_POSIX_ATTRIBUTES a{};
        a.Mode = static_cast<uint32_t>(mode);
        return ErrnoOf(in.client.SetPosix(h, kPosixSetMode, a));
      });
    }
    if (in.client.Operations().SetFileAttributes == nullptr) return -EOPNOTSUPP;
    const uint32_t attributes = AttributesAfterMode(0, static_cast<uint32_t>(mode), false);
    return WithHandle(in, path, fi, kWriteAttributes, [&](OpenHandle& h) {
      return ErrnoOf(in.client.SetAttributes(h, attributes));
    });
  });
}

int OpChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    if (in.client.KeepsPosix()) {
      return WithHandle(in, path, fi, kWriteAttributes, [&](OpenHandle& h) {
        struct stat st {};
        if (int e = StatOf(in, h, &st)) return e;
        if (int e = CheckOwnerChange(st, false, uid, gid)) return e;
        ORBELUNE_POSIX_ATTRIBUTES a{};
        a.Uid = static_cast<uint32_t>(uid);
        a.Gid = static_cast<uint32_t>(gid);
        uint32_t which = (uid != static_cast<uid_t>(-1) ? kPosixSetUid : 0) |
                         (gid != static_cast<gid_t>(-1) ? kPosixSetGid : 0);
        return ErrnoOf(in.client.SetPosix(h, which, a));
      });
    }
    // Owners are not kept: only the owner already reported is accepted.
    if ((uid != static_cast<uid_t>(-1) && uid != in.uid) ||
        (gid != static_cast<gid_t>(-1) && gid != in.gid)) {
      return -EPERM;
    }
    return WithHandle(in, path, fi, kReadAttributes, [](OpenHandle&) { return 0; });
  });
}

// Writes zeros over [from, to) of the file, a piece at a time.
int WriteZeros(Instance& in, OpenHandle& h, uint64_t from, uint64_t to) {
  static const std::vector<char> zeros(256 << 10);
  while (from < to) {
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(to - from, zeros.size()));
    uint32_t done = 0;
    NTSTATUS status = in.client.Write(h, zeros.data(), piece, &done, static_cast<int64_t>(from));
    if (status == STATUS_DISK_FULL) return NoRoom(in, to);
    if (status != STATUS_SUCCESS) return ErrnoOf(status);
    if (done == 0) return -EIO;
    from += done;
  }
  return 0;
}

// fallocate: mode 0 and KEEP_SIZE reserve the range's storage (mode 0 also
// makes it part of the file, as zeros); ZERO_RANGE does the same and zeroes
// the part of the range inside the file. A refused reservation changes
// nothing. Holes are not kept, so punching one, or anything else, is not
// offered.
int OpFallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return Guarded([&] {
    Instance& in = Current();
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_ZERO_RANGE)) return -EOPNOTSUPP;
    if (offset < 0 || length <= 0) return -EINVAL;
    if (offset > std::numeric_limits<off_t>::max() - length) return -EFBIG;
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(length);
    return WithHandle(in, path, fi, kGenericWrite, [&](OpenHandle& h) {
      BY_HANDLE_FILE_INFORMATION bi;
      NTSTATUS status = QueryInfo(in, h, &bi);
      if (status != STATUS_SUCCESS) return ErrnoOf(status);
      if (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -EISDIR;
      const uint64_t size = (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
      // Every byte below the end of the file has its storage already, and a
      // reservation below it would cut the file.
      if (end > size) {
        status = in.client.SetAllocationSize(h, static_cast<int64_t>(end));
        if (status == STATUS_DISK_FULL) return NoRoom(in, end);
        if (status != STATUS_SUCCESS) return ErrnoOf(status);
        if (!(mode & FALLOC_FL_KEEP_SIZE)) {
          if (int e = ErrnoOf(in.client.SetEndOfFile(h, static_cast<int64_t>(end)))) return e;
        }
      }
      // Past the old end, growth reads as zeros already.
      if (!(mode & FALLOC_FL_ZERO_RANGE) || static_cast<uint64_t>(offset) >= size) return 0;
      return WriteZeros(in, h, static_cast<uint64_t>(offset), std::min(end, size));
    });
  });
}

int OpStatfs(const char*, struct statvfs* st) {
  return Guarded([&] {
    Instance& in = Current();
    const uint32_t requester = static_cast<uint32_t>(fuse_get_context()->pid);
    uint64_t available = 0, total = 0, free = 0;
    if (in.client.Operations().GetDiskFreeSpace != nullptr) {
      NTSTATUS status = in.client.GetDiskFreeSpace(&available, &total, &free, requester);
      if (status != STATUS_SUCCESS) return ErrnoOf(status);
    }
    uint32_t serial = 0, maxName = kMaxNameBytes, flags = 0;
    WCHAR label[64] = {};
    WCHAR fsName[64] = {};
    if (in.client.Operations().GetVolumeInformation != nullptr) {
      NTSTATUS status = in.client.GetVolumeInformation(label, 64, &serial, &maxName, &flags, fsName,
                                                       64, requester);
      if (status != STATUS_SUCCESS) return ErrnoOf(status);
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

// Links, FIFOs, sockets and device nodes, on a volume that keeps POSIX
// attributes (the kernel lets only root make device nodes).
int MakeSpecial(const char* path, const ORBELUNE_POSIX_ATTRIBUTES& attributes,
                std::string_view target) {
  Instance& in = Current();
  if (!in.client.KeepsPosix()) return -EPERM;
  std::u16string volumePath;
  if (int e = VolumePathOf(in, path, &volumePath)) return e;
  return ErrnoOf(
      in.client.CreateSpecial(volumePath, attributes, target, static_cast<uint32_t>(Caller().pid)));
}

int OpSymlink(const char* target, const char* path) {
  return Guarded([&] {
    return MakeSpecial(path, NewItemAttributes(S_IFLNK | 0777), std::string_view(target));
  });
}

int OpMknod(const char* path, mode_t mode, dev_t device) {
  return Guarded([&] {
    switch (mode & S_IFMT) {
      case S_IFIFO:
      case S_IFSOCK:
      case S_IFCHR:
      case S_IFBLK:
        return MakeSpecial(path, NewItemAttributes(mode, device), {});
      default:
        return -EPERM;
    }
  });
}

int OpReadlink(const char* path, char* buffer, size_t size) {
  return Guarded([&] {
    Instance& in = Current();
    if (!in.client.KeepsPosix()) return -EINVAL;
    if (size == 0) return -EINVAL;
    return WithHandle(in, path, nullptr, kReadAttributes, [&](OpenHandle& h) {
      uint32_t length = 0;
      uint32_t room = static_cast<uint32_t>(std::min<size_t>(size - 1, UINT32_MAX));
      NTSTATUS status = in.client.ReadSymbolicLink(h, buffer, room, &length);
      if (status != STATUS_SUCCESS) return ErrnoOf(status);
      buffer[std::min(length, room)] = 0;
      return 0;
    });
  });
}

// Hard links and extended attributes are not kept: refused, never silently
// accepted.
int OpLink(const char*, const char*) {
  return -EPERM;
}
// ENOSYS from the first getxattr, setxattr or removexattr makes the kernel
// answer EOPNOTSUPP to that one and every later one itself; without it each
// write would cost a round trip (the kernel asks for security.capability
// before it lets a write through). An empty list stays an empty list:
// ENOSYS there would turn it into EOPNOTSUPP.
int OpSetxattr(const char*, const char*, const char*, size_t, int) {
  return -ENOSYS;
}
int OpGetxattr(const char*, const char*, char*, size_t) {
  return -ENOSYS;
}
int OpListxattr(const char*, char*, size_t) {
  return 0;
}
int OpRemovexattr(const char*, const char*) {
  return -ENOSYS;
}

}  // namespace

Instance& Current() {
  return *static_cast<Instance*>(fuse_get_context()->private_data);
}

int StatOf(Instance& in, OpenHandle& h, struct stat* st) {
  BY_HANDLE_FILE_INFORMATION bi;
  NTSTATUS status = QueryInfo(in, h, &bi);
  if (status != STATUS_SUCCESS) return ErrnoOf(status);
  FillStat(in, bi, st);
  if (!in.client.KeepsPosix()) return 0;
  ORBELUNE_POSIX_ATTRIBUTES pa{};
  status = in.client.GetPosix(h, &pa);
  if (status != STATUS_SUCCESS) return ErrnoOf(status);
  AddPosix(in, pa, h.path == u"\\", st);
  return 0;
}

int GiveNewItemOwner(Instance& in, OpenHandle& h, mode_t mode) {
  if (!in.client.KeepsPosix()) return 0;
  return ErrnoOf(in.client.SetPosix(
      h, kPosixSetMode | kPosixSetUid | kPosixSetGid | kPosixSetNewOwner, NewItemAttributes(mode)));
}

int LookUp(Instance& in, const char* path, bool* directory) {
  return WithHandle(in, path, nullptr, kReadAttributes, [&](OpenHandle& h) {
    BY_HANDLE_FILE_INFORMATION bi;
    NTSTATUS status = QueryInfo(in, h, &bi);
    if (status != STATUS_SUCCESS) return ErrnoOf(status);
    *directory = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return 0;
  });
}

int CheckEmpty(Instance& in, const char* path) {
  return WithHandle(in, path, nullptr, kListDirectory, [&](OpenHandle& h) {
    std::vector<Listed> entries;
    NTSTATUS status = ListDirectory(in, h, &entries);
    if (status != STATUS_SUCCESS) return ErrnoOf(status);
    return entries.empty() ? 0 : -ENOTEMPTY;
  });
}

fuse_operations MakeOperations() {
  fuse_operations ops{};
  ops.init = OpInit;
  ops.getattr = OpGetattr;
  ops.open = OpOpen;
  ops.create = OpCreate;
  ops.opendir = OpOpendir;
  ops.release = OpRelease;
  ops.releasedir = OpRelease;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.flush = OpFlushAtClose;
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
  ops.readlink = OpReadlink;
  ops.fallocate = OpFallocate;
  ops.setxattr = OpSetxattr;
  ops.getxattr = OpGetxattr;
  ops.listxattr = OpListxattr;
  ops.removexattr = OpRemovexattr;
  return ops;
}

}  // namespace orbelune::bridge
