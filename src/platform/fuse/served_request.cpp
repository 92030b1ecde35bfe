/*
 * Keeps one record per thread of the kernel request being served. The constructor of
 * ServingRequest empties and fills it, handlers read it through ThisRequest(), and the destructor
 * empties it again. For a rename, the target directory and name are parsed from the raw body.
 */
#include "platform/fuse/served_request.h"

#include <linux/fuse.h>

#include <cstring>

#include "platform/fuse/door.h"

namespace orbelune::bridge {

namespace {

thread_local ServedRequest tServed;

// A rename's target directory and name, from its body.
void NoteRename(ServedRequest& served, const KernelRequest& request) {
  const size_t fixed =
      request.header.opcode == FUSE_RENAME2 ? sizeof(fuse_rename2_in) : sizeof(fuse_rename_in);
  if (request.bodyLength < fixed) return;
  const char* body = reinterpret_cast<const char*>(request.body);
  // Both rename structs begin with the 64-bit target directory, so one copy serves either opcode.
  std::memcpy(&served.newDirectory, body, sizeof(served.newDirectory));
  const char* names = body + fixed;
  const char* end = body + request.bodyLength;
  // Two NUL-terminated names follow the fixed part: "a\0bc\0" yields newName "bc". A missing
  // terminator leaves newName empty.
  const char* oldEnd = static_cast<const char*>(std::memchr(names, 0, end - names));
  if (oldEnd == nullptr) return;
  const char* newName = oldEnd + 1;
  const char* newEnd = static_cast<const char*>(std::memchr(newName, 0, end - newName));
  if (newEnd != nullptr) served.newName.assign(newName, newEnd);
}

void Clear(ServedRequest& served) {
  served.opcode = 0;
  served.node = 0;
  served.newDirectory = 0;
  served.newName.clear();
  served.device = -1;
  served.toSetAside.clear();
  served.settingAside = nullptr;
}

}  // namespace

ServedRequest& ThisRequest() {
  return tServed;
}

ServingRequest::ServingRequest(const KernelRequest& request, int device) {
  ServedRequest& served = tServed;
  Clear(served);
  // Set before the body check, so a request without a body still records its device.
  served.device = device;
  if (request.body == nullptr) return;
  served.opcode = request.header.opcode;
  served.node = request.header.nodeid;
  if (request.header.opcode == FUSE_RENAME || request.header.opcode == FUSE_RENAME2) {
    try {
      NoteRename(served, request);
    } catch (...) {
      served.newName.clear();  // no name: a rename refuses what it cannot tell apart
    }
  }
}

ServingRequest::~ServingRequest() {
  // Scopes must not nest on a thread: the inner one's end empties the record instead of restoring
  // the outer request.
  Clear(tServed);
}

}  // namespace orbelune::bridge
