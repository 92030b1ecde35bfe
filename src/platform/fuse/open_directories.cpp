#include "platform/fuse/open_directories.h"

#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fuse/in_place.h"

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

bool AnsweredBeforeLibfuse(Instance& in, fuse_session* se, const fuse_buf& buf) {
  in.requestNode = 0;
  if ((buf.flags & FUSE_BUF_IS_FD) || buf.mem == nullptr || buf.size < sizeof(fuse_in_header)) {
    return false;
  }
  fuse_in_header header;
  std::memcpy(&header, buf.mem, sizeof(header));
  in.requestNode = header.nodeid;
  if (header.opcode == FUSE_READ) return ReplyReadInPlace(in, se, header, buf);
  if (header.opcode != FUSE_GETATTR || in.directoriesByNode.empty()) return false;
  auto open = in.directoriesByNode.find(header.nodeid);
  if (open == in.directoriesByNode.end() || open->second.empty()) return false;
  // A request that names a file handle is about a file; libfuse serves it.
  if (buf.size >= sizeof(fuse_in_header) + sizeof(fuse_getattr_in)) {
    fuse_getattr_in body;
    std::memcpy(&body, static_cast<const char*>(buf.mem) + sizeof(header), sizeof(body));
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
  ReplyDirectly(se, header.unique, error, &out, sizeof(out));
  return true;
}

void DirectoryOpened(Instance& in, OpenHandle* h) {
  if (in.requestNode == 0) return;
  try {
    in.directoriesByNode[in.requestNode].push_back(h);
  } catch (...) {
    // Without memory for the note, this directory's fstat is libfuse's again.
  }
}

void DirectoryReleased(Instance& in, OpenHandle* h) {
  for (auto it = in.directoriesByNode.begin(); it != in.directoriesByNode.end(); ++it) {
    auto& handles = it->second;
    auto found = std::find(handles.begin(), handles.end(), h);
    if (found == handles.end()) continue;
    handles.erase(found);
    if (handles.empty()) in.directoriesByNode.erase(it);
    return;
  }
}

}  // namespace orbelune::bridge
