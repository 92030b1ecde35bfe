#include "platform/fuse/set_aside.h"

#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/fuse/open_directories.h"
#include "platform/fuse/request_support.h"
#include "platform/fuse/served_request.h"

namespace orbelune::bridge {

namespace {

// libfuse's name for a hidden node: ".fuse_hidden", the node's number in 8
// hex digits, and 8 more.
constexpr std::string_view kHiddenPrefix = ".fuse_hidden";

bool IsHiddenName(std::string_view name) {
  if (name.size() != kHiddenPrefix.size() + 16 ||
      name.substr(0, kHiddenPrefix.size()) != kHiddenPrefix)
    return false;
  return std::all_of(name.begin() + kHiddenPrefix.size(), name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string_view LastName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

std::u16string_view DirectoryOf(std::u16string_view path) {
  return path.substr(0, path.rfind(u'\\') + 1);
}

// "\\a\\b\\" as libfuse spells it: "/a/b".
std::string FusePath(std::u16string_view directory) {
  std::string path = Utf8FromUtf16(directory);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Where the node of the notification being written goes, while the bridge
// asks libfuse for one.
thread_local uint64_t* tNotedNode = nullptr;

// A request of the bridge's own: its answer stays here (and the kernel,
// which knows no request by this number, would refuse it).
constexpr uint64_t kOwnRequest = ~uint64_t{1};

ssize_t PassWrite(int fd, iovec* iov, int count, void*) {
  if (count > 0 && iov[0].iov_len >= sizeof(fuse_out_header)) {
    fuse_out_header header;
    std::memcpy(&header, iov[0].iov_base, sizeof(header));
    if (header.unique == kOwnRequest) return header.len;
  }
  if (tNotedNode != nullptr && count == 2 && iov[0].iov_len == sizeof(fuse_out_header) &&
      iov[1].iov_len == sizeof(fuse_notify_inval_inode_out)) {
    fuse_out_header header;
    std::memcpy(&header, iov[0].iov_base, sizeof(header));
    if (header.unique == 0 && header.error == FUSE_NOTIFY_INVAL_INODE) {
      fuse_notify_inval_inode_out body;
      std::memcpy(&body, iov[1].iov_base, sizeof(body));
      *tNotedNode = body.ino;
    }
  }
  // A reply goes back on the device its request came in on: the kernel
  // knows a request only there.
  const int device = ThisRequest().device;
  return writev(device >= 0 ? device : fd, iov, count);
}

ssize_t PassRead(int fd, void* buffer, size_t length, void*) {
  return read(fd, buffer, length);
}

// The node libfuse knows by `path` (a directory's), or 0. libfuse answers
// the path's node only in the notification that drops the kernel's cached
// attributes of it, which does no harm.
uint64_t NodeOf(Instance& in, const std::string& path) {
  if (path == "/") return FUSE_ROOT_ID;
  uint64_t node = 0;
  tNotedNode = &node;
  // The kernel may answer that it holds no such node; libfuse named it all
  // the same.
  fuse_invalidate_path(in.fs, path.c_str());
  tNotedNode = nullptr;
  return node;
}

}  // namespace

void PassRepliesThrough(Instance& in) {
  static const fuse_custom_io kPassing = {&PassWrite, &PassRead, nullptr, nullptr};
  fuse_session* se = fuse_get_session(in.fs);
  in.findsNodes = fuse_session_custom_io(se, &kPassing, fuse_session_fd(se)) == 0;
}

bool LibfuseIsHiding(std::string_view to) {
  std::string_view name = LastName(to);
  if (!IsHiddenName(name)) return false;
  const ServedRequest& served = ThisRequest();
  if (served.opcode == FUSE_UNLINK) return true;
  return (served.opcode == FUSE_RENAME || served.opcode == FUSE_RENAME2) &&
         !served.newName.empty() && name != served.newName;
}

void Hidden(Instance& in, std::string_view hiddenName, const std::vector<OpenHandle*>& handles) {
  in.hiddenNames.emplace(hiddenName);
  uint64_t node = 0;
  for (char c : hiddenName.substr(kHiddenPrefix.size(), 8)) {
    node = node * 16 +
           static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                     ? c - '0'
                                     : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  for (OpenHandle* h : handles) HoldNode(in, node, h);
}

int VolumePathOf(const Instance& in, const char* path, std::u16string* out) {
  if (!in.hiddenNames.empty()) {
    std::string_view rest(path);
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view name = rest.substr(0, slash);
      if (!name.empty() && in.hiddenNames.count(std::string(name)) != 0) return -ENOENT;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return VolumePathFromFuse(path, out);
}

int PlanSetAside(const Instance& in, const std::u16string& path,
                 const std::vector<OpenHandle*>& others, uint64_t directory,
                 std::vector<SetAside>* plan) {
  for (OpenHandle* h : others) {
    std::u16string_view where = DirectoryOf(h->path);
    SetAside aside{{h}, directory, {}, Utf8FromUtf16(h->path.substr(where.size()))};
    if (where != DirectoryOf(path)) {
      // Opened through another spelling of a directory above it, whose node
      // libfuse finds by that path.
      if (!in.findsNodes) return -EBUSY;
      aside.directory = 0;
      aside.directoryPath = FusePath(where);
    }
    // Handles opened by the same spelling share its node.
    auto same = std::find_if(plan->begin(), plan->end(), [&](const SetAside& s) {
      return s.directory == aside.directory && s.directoryPath == aside.directoryPath &&
             s.name == aside.name;
    });
    if (same != plan->end()) {
      same->handles.push_back(h);
    } else {
      plan->push_back(std::move(aside));
    }
  }
  return 0;
}

void SetAsideLater(std::vector<SetAside> plan) {
  for (SetAside& s : plan) ThisRequest().toSetAside.push_back(std::move(s));
}

bool IsHeld(const Instance& in, const OpenHandle* h) {
  for (const auto& [node, handles] : in.heldByNode) {
    if (std::find(handles.begin(), handles.end(), h) != handles.end()) return true;
  }
  return false;
}

void SetAsideQueued(Instance& in, fuse_session* se) {
  ServedRequest& served = ThisRequest();
  if (served.toSetAside.empty()) return;
  std::vector<SetAside> queued;
  queued.swap(served.toSetAside);
  std::vector<char> request;
  for (SetAside& s : queued) {
    if (s.directory == 0) s.directory = NodeOf(in, s.directoryPath);
    if (s.directory == 0) continue;  // libfuse forgot the path: no node to set aside
    fuse_in_header header{};
    header.len = static_cast<uint32_t>(sizeof(header) + s.name.size() + 1);
    header.opcode = IsHeld(in, s.handles.front()) ? FUSE_RMDIR : FUSE_UNLINK;
    header.unique = kOwnRequest;
    header.nodeid = s.directory;
    request.assign(header.len, 0);
    std::memcpy(request.data(), &header, sizeof(header));
    std::memcpy(request.data() + sizeof(header), s.name.data(), s.name.size());
    fuse_buf buf{};
    buf.mem = request.data();
    buf.size = request.size();
    // The request being served is done: the thread's record serves the
    // bridge's own one now.
    served.opcode = header.opcode;
    served.node = header.nodeid;
    served.newDirectory = 0;
    served.newName.clear();
    served.settingAside = &s;
    fuse_session_process_buf(se, &buf);
    served.settingAside = nullptr;
  }
}

}  // namespace orbelune::bridge
