// A FUSE file system that keeps its bytes, in the fewest steps that can:
// each file's bytes lie in one anonymous mapping, reserved at its first byte
// and faulted in on first touch, and each byte is copied once on its way in
// or out (a write is spliced from the kernel and read from the pipe straight
// into the mapping; a read's reply goes to the kernel by writev straight from
// the mapping). A drive that keeps its bytes can do no less, so this is its
// ceiling on this machine; the ceiling that throws bytes away (nullfs) also
// leaves out the memory traffic of keeping them. It speaks libfuse's
// low-level protocol: the high-level one frees whatever a read returns, so a
// read could not be answered from the mapping itself.
//   orbelune-keepfs [--threads N] [--no-splice] [-f] [-o OPTIONS] MOUNTPOINT
// --threads N serves with N threads, each with its own copy of the device
// (clone_fd); the default, 1, serves one request at a time as the drive does.
// --no-splice reads each write into libfuse's buffer first (two copies).
// Files and directories can be created, opened, read, written, truncated,
// listed and removed: enough for fio and the benchmarks, no more (no rename,
// links, owners or times).
//
// Threads: g_lock guards every directory's entries and every node's lookups
// (the kernel's references). A node lives while its directory, the kernel
// (g_known, while its lookups are above zero) or an open handle (fi->fh, a
// heap NodeRef owned by the handle until its release) holds it. A file's
// mapping is made once under Node::lock and stays until the node goes; size
// is atomic. Bytes are copied in and out without a lock, so requests that
// overlap on one file race as they would on a file system without range
// locks; a write that races a shrinking truncate may leave bytes past the new
// end, which no benchmark does.
#define FUSE_USE_VERSION 312

#include <fuse_lowlevel.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// The largest file: the address space of one file's reservation. Only what
// is written takes memory; 64 GiB leaves room for two thousand files with
// bytes at once.
constexpr off_t kReserve = off_t{64} << 30;
// The drive's request size (the bridge's kRequestBytes).
constexpr unsigned kRequestBytes = 1u << 20;

bool g_splice = true;  // set once, before the loop starts

struct Node;
using NodeRef = std::shared_ptr<Node>;

struct Node {
  const bool directory;
  std::map<std::string, NodeRef> entries;  // a directory's; under g_lock
  uint64_t lookups = 0;                    // under g_lock
  std::atomic<off_t> size{0};
  std::mutex lock;  // the mapping's reservation and resizes
  std::atomic<char*> bytes{nullptr};

  explicit Node(bool directory) : directory(directory) {}
  ~Node() {
    if (char* at = bytes.load()) munmap(at, kReserve);
  }

  // The mapping, reserved on first use; null when the address space is full.
  char* Bytes() {
    if (char* at = bytes.load(std::memory_order_acquire)) return at;
    std::lock_guard<std::mutex> guard(lock);
    if (char* at = bytes.load()) return at;
    void* at = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    bytes.store(static_cast<char*>(at), std::memory_order_release);
    return static_cast<char*>(at);
  }

  int Resize(off_t to) {
    if (to < 0) return EINVAL;
    if (to > kReserve) return EFBIG;
    if (to > 0 && Bytes() == nullptr) return ENOMEM;
    std::lock_guard<std::mutex> guard(lock);
    const off_t was = size.load();
    if (to < was) {
      // Bytes past the end read as zeros when the file grows again: the
      // partial page is cleared, whole pages go back to the kernel.
      const off_t page = sysconf(_SC_PAGESIZE);
      const off_t whole = (to + page - 1) / page * page;
      char* at = bytes.load();
      std::memset(at + to, 0, static_cast<size_t>(std::min(whole, was) - to));
      if (was > whole) madvise(at + whole, static_cast<size_t>(was - whole), MADV_DONTNEED);
    }
    size = to;
    return 0;
  }

  // Moves the end past `end` if it is not there yet; writers may race.
  void Reach(off_t end) {
    off_t now = size.load();
    while (now < end && !size.compare_exchange_weak(now, end)) {
    }
  }
};

std::mutex g_lock;
const NodeRef g_root = std::make_shared<Node>(true);
std::unordered_map<fuse_ino_t, NodeRef> g_known;  // nodes the kernel has looked up

// A node's number is its address; the root's is fixed by the protocol.
fuse_ino_t Number(const Node* node) {
  return node == g_root.get() ? FUSE_ROOT_ID : reinterpret_cast<fuse_ino_t>(node);
}
Node* Of(fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? g_root.get() : reinterpret_cast<Node*>(ino);
}
Node* Of(fuse_ino_t ino, const fuse_file_info* fi) {
  return fi != nullptr && fi->fh != 0 ? reinterpret_cast<NodeRef*>(fi->fh)->get() : Of(ino);
}

struct stat StatOf(const Node& node) {
  struct stat st {};
  st.st_ino = Number(&node);
  st.st_mode = node.directory ? S_IFDIR | 0755 : S_IFREG | 0644;
  st.st_nlink = node.directory ? 2 : 1;
  st.st_size = node.size.load();
  st.st_blksize = 4096;
  st.st_blocks = (st.st_size + 511) / 512;
  return st;
}

// The entry the kernel learns for `node`, counted as one lookup. Nothing is
// cached: the drive caches no names or attributes either. Under g_lock.
fuse_entry_param Entry(const NodeRef& node) {
  if (node->lookups == 0) g_known.emplace(Number(node.get()), node);
  ++node->lookups;
  fuse_entry_param e{};
  e.ino = Number(node.get());
  e.attr = StatOf(*node);
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  return e;
}

void Forget(fuse_ino_t ino, uint64_t count) {
  if (ino == FUSE_ROOT_ID) return;
  NodeRef gone;  // let go outside the lock: a file's bytes may go with it
  std::lock_guard<std::mutex> guard(g_lock);
  const auto found = g_known.find(ino);
  if (found == g_known.end()) return;
  Node& node = *found->second;
  node.lookups -= std::min(count, node.lookups);
  if (node.lookups == 0) {
    gone = std::move(found->second);
    g_known.erase(found);
  }
}

// --- requests

// Serves a request that replies last; one that runs out of memory on the way
// is answered ENOMEM, so no exception reaches libfuse.
template <class Serve>
void Answer(fuse_req_t req, Serve&& serve) noexcept {
  try {
    serve();
  } catch (...) {
    fuse_reply_err(req, ENOMEM);
  }
}

void Init(void*, fuse_conn_info* conn) {
  // As the drive mounts: 1 MiB requests and read-ahead, bytes through the
  // page cache (nothing opened with direct_io, so O_DIRECT alone bypasses
  // it), no write-back cache, and truncation inside open. The drive's own
  // writes stop two pages short of 1 MiB when it splices, to fit its 1 MiB
  // pipe; the ceiling takes whole ones, as the drive would with a larger
  // pipe (libfuse sizes its own, which root may make larger).
  conn->max_write = kRequestBytes;
  conn->max_readahead = kRequestBytes;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE |
                  FUSE_CAP_WRITEBACK_CACHE);
  // Writes come through a pipe, as the drive takes its large ones; replies
  // are not spliced, as the drive writes them from its buffers with writev.
  if (g_splice && (conn->capable & FUSE_CAP_SPLICE_READ)) conn->want |= FUSE_CAP_SPLICE_READ;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Answer(req, [&] {
    std::unique_lock<std::mutex> guard(g_lock);
    const auto& entries = Of(parent)->entries;
    const auto found = entries.find(name);
    if (found == entries.end()) {
      guard.unlock();
      fuse_reply_err(req, ENOENT);
      return;
    }
    const fuse_entry_param e = Entry(found->second);
    guard.unlock();
    fuse_reply_entry(req, &e);
  });
}

void ForgetOne(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
  Forget(ino, count);
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const struct stat st = StatOf(*Of(ino, fi));
  fuse_reply_attr(req, &st, 0);
}

void Setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int set, fuse_file_info* fi) {
  Node* node = Of(ino, fi);
  if (set & FUSE_SET_ATTR_SIZE) {
    if (node->directory) {
      fuse_reply_err(req, EISDIR);
      return;
    }
    if (int e = node->Resize(attr->st_size)) {
      fuse_reply_err(req, e);
      return;
    }
  }
  const struct stat st = StatOf(*node);
  fuse_reply_attr(req, &st, 0);
}

// Adds a name to a directory, or finds it there; answers with its entry.
// The caller replies with the error when it returns one.
int Make(fuse_ino_t parent, const char* name, bool directory, bool exclusive, fuse_entry_param* e,
         fuse_file_info* fi) {
  std::lock_guard<std::mutex> guard(g_lock);
  Node* dir = Of(parent);
  if (!dir->directory) return ENOTDIR;
  // Everything that may throw comes before the directory changes.
  const auto found = dir->entries.find(name);
  NodeRef node;
  if (found == dir->entries.end()) {
    node = std::make_shared<Node>(directory);
  } else if (exclusive || found->second->directory != directory) {
    return EEXIST;
  } else {
    node = found->second;
  }
  auto handle = fi != nullptr ? std::make_unique<NodeRef>(node) : nullptr;
  if (found == dir->entries.end()) dir->entries.emplace(name, node);
  *e = Entry(node);
  if (fi != nullptr) fi->fh = reinterpret_cast<uint64_t>(handle.release());
  return 0;
}

void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  Answer(req, [&] {
    fuse_entry_param e;
    if (int error = Make(parent, name, true, true, &e, nullptr)) {
      fuse_reply_err(req, error);
      return;
    }
    fuse_reply_entry(req, &e);
  });
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  Answer(req, [&] {
    fuse_entry_param e;
    if (int error = Make(parent, name, false, (fi->flags & O_EXCL) != 0, &e, fi)) {
      fuse_reply_err(req, error);
      return;
    }
    Node* node = reinterpret_cast<NodeRef*>(fi->fh)->get();
    if (fi->flags & O_TRUNC) node->Resize(0);
    if (fuse_reply_create(req, &e, fi) != 0) delete reinterpret_cast<NodeRef*>(fi->fh);
  });
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Answer(req, [&] {
    Node* node = Of(ino);
    if (fi->flags & O_TRUNC) {
      if (int e = node->Resize(0)) {
        fuse_reply_err(req, e);
        return;
      }
    }
    {
      // The handle owns the node from here: the kernel's lookup may be
      // forgotten and the name removed while it is open.
      std::lock_guard<std::mutex> guard(g_lock);
      const auto known = g_known.find(ino);
      if (known == g_known.end()) {
        fuse_reply_err(req, ESTALE);
        return;
      }
      fi->fh = reinterpret_cast<uint64_t>(new NodeRef(known->second));
    }
    if (fuse_reply_open(req, fi) != 0) delete reinterpret_cast<NodeRef*>(fi->fh);
  });
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<NodeRef*>(fi->fh);
  fuse_reply_err(req, 0);
}

void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  fuse_reply_err(req, 0);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  Node* node = Of(ino, fi);
  const off_t end = node->size.load();
  if (offset >= end) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  // libfuse writes the header and these bytes to the kernel with one writev.
  fuse_reply_buf(req, node->bytes.load() + offset,
                 std::min<size_t>(size, static_cast<size_t>(end - offset)));
}

void WriteBuf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* in, off_t offset, fuse_file_info* fi) {
  Node* node = Of(ino, fi);
  const size_t size = fuse_buf_size(in);
  char* bytes =
      offset >= 0 && offset + static_cast<off_t>(size) <= kReserve ? node->Bytes() : nullptr;
  if (bytes == nullptr) {
    fuse_reply_err(req, offset < 0 ? EINVAL : EFBIG);
    return;
  }
  fuse_bufvec to = FUSE_BUFVEC_INIT(size);
  to.buf[0].mem = bytes + offset;
  const ssize_t copied = fuse_buf_copy(&to, in, fuse_buf_copy_flags{});
  if (copied < 0) {
    fuse_reply_err(req, static_cast<int>(-copied));
    return;
  }
  node->Reach(offset + copied);
  fuse_reply_write(req, static_cast<size_t>(copied));
}

void Remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
  NodeRef gone;  // let go outside the lock: a file's bytes may go with it
  int error = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto& entries = Of(parent)->entries;
    const auto found = entries.find(name);
    if (found == entries.end()) {
      error = ENOENT;
    } else if (found->second->directory != directory) {
      error = directory ? ENOTDIR : EISDIR;
    } else if (directory && !found->second->entries.empty()) {
      error = ENOTEMPTY;
    } else {
      gone = std::move(found->second);
      entries.erase(found);
    }
  }
  fuse_reply_err(req, error);
}
void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Remove(req, parent, name, false);
}
void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Remove(req, parent, name, true);
}

// Entries are numbered in name order, "." and ".." first; a listing read in
// several requests picks up at the next number.
void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  Answer(req, [&] {
    // Each with its node's number: readdir(3) skips entries numbered 0.
    struct Listed {
      std::string name;
      fuse_ino_t ino;
      mode_t type;
    };
    std::vector<Listed> names = {{".", ino, S_IFDIR}, {"..", FUSE_ROOT_ID, S_IFDIR}};
    {
      std::lock_guard<std::mutex> guard(g_lock);
      for (const auto& [name, node] : Of(ino)->entries)
        names.push_back(
            {name, Number(node.get()), static_cast<mode_t>(node->directory ? S_IFDIR : S_IFREG)});
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(offset); i < names.size(); ++i) {
      struct stat st {};
      st.st_ino = names[i].ino;
      st.st_mode = names[i].type;
      const size_t need = fuse_add_direntry(req, buf.data() + used, size - used,
                                            names[i].name.c_str(), &st, static_cast<off_t>(i + 1));
      if (need > size - used) break;
      used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
  });
}

int Serve(fuse_args* args, unsigned threads) {
  fuse_cmdline_opts opts{};
  if (fuse_parse_cmdline(args, &opts) != 0) return 1;
  if (opts.show_help || opts.mountpoint == nullptr) {
    std::fprintf(stderr, "usage: orbelune-keepfs [--threads N] [--no-splice] [-f] MOUNTPOINT\n");
    std::free(opts.mountpoint);
    return opts.show_help ? 0 : 1;
  }
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = ForgetOne;
  ops.getattr = Getattr;
  ops.setattr = Setattr;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.open = Open;
  ops.read = Read;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.readdir = Readdir;
  ops.create = Create;
  ops.write_buf = WriteBuf;
  ops.forget_multi = ForgetMulti;
  int status = 1;
  fuse_session* se = fuse_session_new(args, &ops, sizeof ops, nullptr);
  if (se != nullptr && fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, opts.mountpoint) == 0) {
      if (fuse_daemonize(opts.foreground) == 0) {
        if (threads <= 1) {
          status = fuse_session_loop(se);
        } else {
          fuse_loop_config* loop = fuse_loop_cfg_create();
          fuse_loop_cfg_set_clone_fd(loop, 1);
          fuse_loop_cfg_set_max_threads(loop, threads);
          // Every thread stays: none is started or ended between requests.
          fuse_loop_cfg_set_idle_threads(loop, threads);
          status = fuse_session_loop_mt(se, loop);
          fuse_loop_cfg_destroy(loop);
        }
      }
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  if (se != nullptr) fuse_session_destroy(se);
  std::free(opts.mountpoint);
  // The loop's status is the signal that ended it, or a negative errno.
  return status < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Our own options first; the rest go to libfuse.
  unsigned threads = 1;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg.substr(0, 10) == "--threads=") {
      threads = static_cast<unsigned>(std::strtoul(argv[i] + 10, nullptr, 10));
    } else if (arg == "--no-splice") {
      g_splice = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (threads == 0) {
    std::fprintf(stderr, "orbelune-keepfs: --threads takes a number from 1\n");
    return 1;
  }
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(rest.size()), rest.data());
  const int status = Serve(&args, threads);
  fuse_opt_free_args(&args);
  return status;
}
