// A FUSE file system that keeps nothing: every name but the root is a regular
// file of a fixed size, writes are discarded and reads return zeros. Whatever
// a real file system does on top of this costs more, so its throughput is the
// ceiling any FUSE file system reaches on this machine. Served one request at
// a time with the same request size as the drive, so the two compare fairly.
#define FUSE_USE_VERSION 35

#include <fuse.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

off_t g_file_size = off_t{1} << 30;

int Getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = g_file_size;
  }
  return 0;
}

int Open(const char*, fuse_file_info*) {
  return 0;
}
int Create(const char*, mode_t, fuse_file_info*) {
  return 0;
}
int Ok(const char*) {
  return 0;
}
int Truncate(const char*, off_t, fuse_file_info*) {
  return 0;
}
int Utimens(const char*, const timespec*, fuse_file_info*) {
  return 0;
}
int Release(const char*, fuse_file_info*) {
  return 0;
}
int Fsync(const char*, int, fuse_file_info*) {
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info*) {
  if (offset >= g_file_size) return 0;
  if (static_cast<off_t>(size) > g_file_size - offset) size = g_file_size - offset;
  std::memset(buf, 0, size);
  return static_cast<int>(size);
}

int Write(const char*, const char*, size_t size, off_t, fuse_file_info*) {
  return static_cast<int>(size);
}

int Readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->max_write = 1 << 20;
  // Same cache policy as the drive: no cached names or attributes.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (const char* size = std::getenv("NULLFS_FILE_SIZE")) g_file_size = std::atoll(size);
  fuse_operations ops{};
  ops.getattr = Getattr;
  ops.open = Open;
  ops.create = Create;
  ops.unlink = Ok;
  ops.truncate = Truncate;
  ops.utimens = Utimens;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.read = Read;
  ops.write = Write;
  ops.readdir = Readdir;
  ops.init = Init;
  return fuse_main(argc, argv, &ops, nullptr);
}
