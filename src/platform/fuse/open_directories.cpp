#include "platform/fuse/open_directories.h"

#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fuse/served_request.h"

namespace orbelune::bridge {

namespace {

fuse_attr AttrOf(const struct stat& st) {
  fuse_attr a{};
  a.ino = st.st_ino;
  a.size = static_cast<uint64_t>(st.st_size);
  a.blocks = static_cast<uint64_t>(st.st_blocks);
  a.atime = static_cast<uint64_t>(st.st_atim.tv_sec);
  a.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  a.ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
  a.atimensec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  a.mtimensec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  a.ctimensec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  a.mode = st.st_mode;
  a.nlink = static_cast<uint32_t>(st.st_nlink);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.rdev = static_cast<uint32_t>(st.st_rdev);
  a.blksize = static_cast<uint32_t>(st.st_blksize);
  return a;
}

}  // namespace

bool ReplyHeldAttributes(Door& door, const KernelRequest& request) {
  Instance& in = door.instance();
  if (in.heldByNode.empty()) return false;
  auto open = in.heldByNode.find(request.header.nodeid);
  if (open == in.heldByNode.end() || open->second.empty()) return false;
  // A request that names a file handle is about a file; libfuse serves it.
  if (request.bodyLength >= sizeof(fuse_getattr_in)) {
    fuse_getattr_in body;
    std::memcpy(&body, request.body, sizeof(body));
    if (body.getattr_flags & FUSE_GETATTR_FH) return false;
  }
  fuse_attr_out out{};
  struct stat st {};
  int error = 0;
  try {
    error = StatOf(in, *open->second.front(), &st);
  } catch (...) {
    error = -EIO;
  }
  if (error == 0) out.attr = AttrOf(st);
  door.Reply(request.header.unique, error, &out, sizeof(out));
  return true;
}

void HoldNode(Instance& in, uint64_t node, OpenHandle* h) {
  if (node == 0) return;
  try {
    in.heldByNode[node].push_back(h);
  } catch (...) {
    // Without memory for the note, this node's fstat is libfuse's again.
  }
}

void DirectoryOpened(Instance& in, OpenHandle* h) {
  HoldNode(in, ThisRequest().node, h);
}

OpenHandle* HeldForRequest(const Instance& in) {
  const ServedRequest& served = ThisRequest();
  switch (served.opcode) {
    case FUSE_GETATTR:
    case FUSE_SETATTR:
    case FUSE_OPEN:
    case FUSE_READLINK:
      break;
    default:
      return nullptr;  // the node is a directory the request looks into
  }
  auto held = in.heldByNode.find(served.node);
  return held == in.heldByNode.end() || held->second.empty() ? nullptr : held->second.front();
}

bool Released(Instance& in, OpenHandle* h) {
  auto shared = in.sharedOpens.find(h);
  if (shared != in.sharedOpens.end()) {
    if (--shared->second == 0) in.sharedOpens.erase(shared);
    return false;
  }
  // A handle may hold more than one node: its own set aside, and another
  // of its item's that libfuse hid later.
  for (auto it = in.heldByNode.begin(); it != in.heldByNode.end();) {
    auto& handles = it->second;
    handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
    it = handles.empty() ? in.heldByNode.erase(it) : std::next(it);
  }
  return true;
}

}  // namespace orbelune::bridge
