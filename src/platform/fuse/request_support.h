// What the bridge's request handlers share: the instance of the request, its
// handle, the guard at libfuse's C boundary and the status translation.
//
// Threads: everything here runs on an instance's serving threads, under its
// requestLock (instance.h), shared or whole as the request's kind asks.
#pragma once

#define FUSE_USE_VERSION 314

#include <fuse.h>

#include <cerrno>
#include <new>
#include <string>

#include "client/io_client.h"
#include "core/driver_abi.h"
#include "platform/fuse/instance.h"
#include "platform/fuse/path_text.h"
#include "platform/fuse/status_errno.h"

namespace orbelune::bridge {

inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kDeleteAccess = 0x00010000u;
inline constexpr uint32_t kReadAttributes = 0x80u;
inline constexpr uint32_t kWriteAttributes = 0x100u;
inline constexpr uint32_t kListDirectory = 0x1u;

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

inline int ErrnoOf(NTSTATUS status) {
  return -ErrnoFromStatus(status);
}

// The answer to a request that found no room for `end` bytes: a length past
// the whole drive can never fit.
int NoRoom(Instance& in, uint64_t end);

// A read's and a write's answer to the kernel, on every path their bytes
// take: the bytes done, or a negative errno. A write refused for want of room
// up to `end` answers as NoRoom.
inline int ReadAnswer(const TransferOutcome& outcome) {
  if (outcome.status != STATUS_SUCCESS) return ErrnoOf(outcome.status);
  return static_cast<int>(outcome.bytes);
}
int WriteAnswer(Instance& in, const TransferOutcome& outcome, uint64_t end);

inline OpenHandle* HandleOf(const fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<OpenHandle*>(fi->fh) : nullptr;
}

// A create on behalf of the process that made the request.
inline CreateRequest Request(const std::u16string& path, uint32_t access,
                             uint32_t disposition = FILE_OPEN, uint32_t options = 0,
                             uint32_t attributes = 0) {
  CreateRequest r;
  r.path = path;
  r.access = access;
  r.disposition = disposition;
  r.options = options;
  r.attributes = attributes;
  r.processId = static_cast<uint32_t>(fuse_get_context()->pid);
  return r;
}

// The volume path of a request's path: -ENOENT for a path through a node the
// bridge set aside (set_aside.cpp), else as VolumePathFromFuse answers.
int VolumePathOf(const Instance& in, const char* path, std::u16string* out);

// The handle that serves the request when it is about a node held by a
// handle (open_directories.cpp), else null.
OpenHandle* HeldForRequest(const Instance& in);

// A handle for one request: the request's own, else the one its node is
// held by, else one open on the same path, else a short-lived one (see
// PathHandle).
template <typename F>
int WithHandle(Instance& in, const char* path, fuse_file_info* fi, uint32_t access, F&& body) {
  if (OpenHandle* own = HandleOf(fi)) return body(*own);
  if (OpenHandle* held = HeldForRequest(in)) return body(*held);
  std::u16string volumePath;
  if (int e = VolumePathOf(in, path, &volumePath)) return e;
  PathHandle h(in.client, Request(volumePath, access), /*reuseOpen=*/true);
  if (!h) return ErrnoOf(h.status());
  return body(*h);
}

// The mode and owner of an item the request's caller makes: the mode asked
// for (the kernel applied the umask already) and the caller's user and group.
inline ORBELUNE_POSIX_ATTRIBUTES NewItemAttributes(mode_t mode, dev_t device = 0) {
  ORBELUNE_POSIX_ATTRIBUTES a{};
  a.Mode = static_cast<uint32_t>(mode);
  a.Uid = static_cast<uint32_t>(fuse_get_context()->uid);
  a.Gid = static_cast<uint32_t>(fuse_get_context()->gid);
  a.Device = static_cast<uint64_t>(device);
  return a;
}
// Gives an item that h has just created the request's mode and owner, on a
// volume that keeps them; 0 or a negative errno.
int GiveNewItemOwner(Instance& in, OpenHandle& h, mode_t mode);

// Whether a path request finds a directory there: 0 and *directory, or the
// negative errno of the look.
int LookUp(Instance& in, const char* path, bool* directory);
// 0 for an empty directory, -ENOTEMPTY or the errno of the listing.
int CheckEmpty(Instance& in, const char* path);

// The handlers of requests by name (requests_names.cpp).
int OpMkdir(const char* path, mode_t mode);
int OpUnlink(const char* path);
int OpRmdir(const char* path);
int OpRename(const char* from, const char* to, unsigned int flags);

}  // namespace orbelune::bridge
