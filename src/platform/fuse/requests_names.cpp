// The bridge's request handlers that change names: mkdir, unlink, rmdir and
// rename, with the POSIX rules the volume's own move does not know.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fuse/request_support.h"

namespace orbelune::bridge {

namespace {

// unlink and rmdir: the check callback on a handle of its own, then the
// removal at that handle's Cleanup. keepHandlesAs: where the item's open
// handles are found from now on (a deleted file still open); null when no
// path leads to them any more.
int Remove(const char* path, bool directory, const std::u16string* keepHandlesAs = nullptr) {
  Instance& in = Current();
  std::u16string volumePath;
  if (int e = VolumePathFromFuse(path, &volumePath)) return e;
  PathHandle h(in.client,
               Request(volumePath, kDeleteAccess, FILE_OPEN,
                       directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE),
               /*reuseOpen=*/false);
  if (!h) return Fail(h.status());
  // On a volume that keeps modes, a file without write bits goes like any
  // other: its directory decides, as POSIX has it.
  NTSTATUS status = directory                ? in.client.DeleteDirectory(*h)
                    : in.client.KeepsPosix() ? in.client.DeleteFilePosix(*h)
                                             : in.client.DeleteFile(*h);
  if (status == STATUS_SUCCESS && keepHandlesAs != nullptr) {
    in.client.Handles().Moved(h->path, *keepHandlesAs);
  }
  h.Close(/*deleteOnClose=*/status == STATUS_SUCCESS);
  return status == STATUS_SUCCESS ? 0 : Fail(status);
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

// Both upper-cased: `path` is `dir` or lies below it.
bool IsAtOrBelow(const std::u16string& path, const std::u16string& dir) {
  if (path.size() == dir.size()) return path == dir;
  if (dir == u"\\") return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == u'\\';
}

}  // namespace

int OpMkdir(const char* path, mode_t mode) {
  return Guarded([&] {
    Instance& in = Current();
    std::u16string volumePath;
    if (int e = VolumePathFromFuse(path, &volumePath)) return e;
    PathHandle h(in.client,
                 Request(volumePath, kGenericRead | kGenericWrite, FILE_CREATE, FILE_DIRECTORY_FILE,
                         FILE_ATTRIBUTE_NORMAL),
                 /*reuseOpen=*/false);
    if (!h) return Fail(h.status());
    return GiveNewItemOwner(in, *h, mode);
  });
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
    if (flags == 0 && IsHiddenName(to) && in.client.Handles().Find(source) != nullptr) {
      return Remove(from, false, &target);
    }
    bool sameItem = upperSource == upperTarget;
    if (sameItem && source == target) return 0;
    if (!sameItem) {
      if (IsAtOrBelow(upperTarget, upperSource)) return -EINVAL;
      bool sourceIsDirectory = false, targetIsDirectory = false;
      if (int e = LookUp(in, from, &sourceIsDirectory)) return e;
      int e = LookUp(in, to, &targetIsDirectory);
      if (e != 0 && e != -ENOENT) return e;
      if (e == 0) {
        if (!replace) return -EEXIST;
        if (sourceIsDirectory && !targetIsDirectory) return -ENOTDIR;
        if (!sourceIsDirectory && targetIsDirectory) return -EISDIR;
        if (targetIsDirectory) {
          if (int e2 = CheckEmpty(in, to)) return e2;
          // The volume never replaces a directory by a move: the empty one
          // goes first.
          if (int e2 = Remove(to, true)) return e2;
        }
      }
    }
    if (in.client.Operations().MoveFile == nullptr) return -EOPNOTSUPP;
    // libfuse sets an open target aside (under a hidden name, see above)
    // only when the kernel spells it as it was opened. Replaced through
    // another spelling, its handles are still asked for by their own path,
    // where they must go on finding the replaced file.
    std::vector<OpenHandle*> replacedOpen;
    if (!sameItem) {
      for (OpenHandle* held : in.client.Handles().At(target)) {
        if (held->path != target) replacedOpen.push_back(held);
      }
    }
    return WithHandle(in, from, nullptr, kDeleteAccess, [&](OpenHandle& h) {
      NTSTATUS status = in.client.Move(h, target, replace);
      if (status != STATUS_SUCCESS) return Fail(status);
      for (OpenHandle* held : replacedOpen) in.client.Handles().KeepUnderItsSpelling(held);
      return 0;
    });
  });
}

}  // namespace orbelune::bridge
