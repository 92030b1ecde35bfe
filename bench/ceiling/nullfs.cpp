// A FUSE file system that keeps names and sizes but no bytes: files and
// directories exist once created, writes only move a file's end, and reads
// return zeros up to it. Whatever a real file system does on top of this
// costs more, so its throughput is the ceiling any FUSE file system reaches
// on this machine, namespace work (create, lookup, delete) included. Served
// one request at a time (-s) with the same request size and cache policy as
// the drive, so the two compare fairly; one thread, so nothing is locked.
#define FUSE_USE_VERSION 35

#include <fuse.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

struct Node {
  bool directory = false;
  off_t size = 0;
};

// Every name by its full path; the root is there from the start. An open
// file's handle holds its node too (the path may come as null, and the name
// may go while it is open).
using NodeRef = std::shared_ptr<Node>;
std::unordered_map<std::string, NodeRef> g_nodes{{"/", std::make_shared<Node>(Node{true, 0})}};

Node* Find(const char* path, const fuse_file_info* fi = nullptr) {
  if (fi != nullptr && fi->fh != 0) return reinterpret_cast<NodeRef*>(fi->fh)->get();
  if (path == nullptr) return nullptr;
  const auto found = g_nodes.find(path);
  return found == g_nodes.end() ? nullptr : found->second.get();
}

void Hold(const char* path, fuse_file_info* fi) {
  fi->fh = reinterpret_cast<uint64_t>(new NodeRef(g_nodes.at(path)));
}

// The directory a new name goes into must exist.
bool ParentExists(const std::string& path) {
  const size_t slash = path.rfind('/');
  const Node* parent = Find(slash == 0 ? "/" : path.substr(0, slash).c_str());
  return parent != nullptr && parent->directory;
}

int Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  const Node* node = Find(path, fi);
  if (node == nullptr) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_mode = node->directory ? S_IFDIR | 0755 : S_IFREG | 0644;
  st->st_nlink = node->directory ? 2 : 1;
  st->st_size = node->size;
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  Node* node = Find(path);
  if (node == nullptr) return -ENOENT;
  if (fi->flags & O_TRUNC) node->size = 0;
  Hold(path, fi);
  return 0;
}

int Create(const char* path, mode_t, fuse_file_info* fi) {
  if (!ParentExists(path)) return -ENOENT;
  g_nodes.try_emplace(path, std::make_shared<Node>());
  Hold(path, fi);
  return 0;
}

int Mkdir(const char* path, mode_t) {
  if (!ParentExists(path)) return -ENOENT;
  return g_nodes.try_emplace(path, std::make_shared<Node>(Node{true, 0})).second ? 0 : -EEXIST;
}

int Remove(const char* path, bool directory) {
  const auto found = g_nodes.find(path);
  if (found == g_nodes.end()) return -ENOENT;
  if (found->second->directory != directory) return directory ? -ENOTDIR : -EISDIR;
  g_nodes.erase(found);
  return 0;
}
int Unlink(const char* path) {
  return Remove(path, false);
}
int Rmdir(const char* path) {
  return Remove(path, true);
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  Node* node = Find(path, fi);
  if (node == nullptr) return -ENOENT;
  node->size = size;
  return 0;
}

int Utimens(const char* path, const timespec*, fuse_file_info* fi) {
  return Find(path, fi) ? 0 : -ENOENT;
}
int Release(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<NodeRef*>(fi->fh);
  return 0;
}
int Fsync(const char*, int, fuse_file_info*) {
  return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const Node* node = Find(path, fi);
  if (node == nullptr) return -ENOENT;
  if (offset >= node->size) return 0;
  if (static_cast<off_t>(size) > node->size - offset) size = node->size - offset;
  std::memset(buf, 0, size);
  return static_cast<int>(size);
}

int Write(const char* path, const char*, size_t size, off_t offset, fuse_file_info* fi) {
  Node* node = Find(path, fi);
  if (node == nullptr) return -ENOENT;
  if (offset + static_cast<off_t>(size) > node->size) node->size = offset + size;
  return static_cast<int>(size);
}

// A listing's handle keeps the directory's path: with nullpath_ok, libfuse
// hands readdir no path at all.
int Opendir(const char* path, fuse_file_info* fi) {
  const Node* node = Find(path);
  if (node == nullptr) return -ENOENT;
  if (!node->directory) return -ENOTDIR;
  try {
    fi->fh = reinterpret_cast<uint64_t>(new std::string(path));
  } catch (...) {  // nothing may be thrown into libfuse
    return -ENOMEM;
  }
  return 0;
}
int Releasedir(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<std::string*>(fi->fh);
  return 0;
}

int Readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
            fuse_readdir_flags) {
  const std::string& path = *reinterpret_cast<const std::string*>(fi->fh);
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (const auto& entry : g_nodes) {
    const std::string& name = entry.first;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find('/', prefix.size()) != std::string::npos) continue;
    fill(buf, name.c_str() + prefix.size(), nullptr, 0, fuse_fill_dir_flags{});
  }
  return 0;
}

// The drive's settings: 1 MiB requests, no cached names or attributes, no
// splicing and no write-back cache, truncation inside open.
void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  cfg->nullpath_ok = 1;
  conn->max_write = 1 << 20;
  conn->max_readahead = 1 << 20;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE |
                  FUSE_CAP_WRITEBACK_CACHE);
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  fuse_operations ops{};
  ops.getattr = Getattr;
  ops.open = Open;
  ops.create = Create;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.truncate = Truncate;
  ops.utimens = Utimens;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.read = Read;
  ops.write = Write;
  ops.opendir = Opendir;
  ops.readdir = Readdir;
  ops.releasedir = Releasedir;
  ops.init = Init;
  return fuse_main(argc, argv, &ops, nullptr);
}
