// The bridge's request handlers that change names: mkdir, unlink, rmdir and
// rename, with the POSIX rules the volume's own move does not know.
#include <linux/fuse.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/fuse/request_support.h"
#include "platform/fuse/served_request.h"
#include "platform/fuse/set_aside.h"

namespace orbelune::bridge {

namespace {

// unlink and rmdir: the check callback on a handle of its own, then the
// removal at that handle's Cleanup. `directory` is the node of the item's
// directory, where the nodes of its other spellings are; hiddenAs, when
// libfuse hides the item's node (a deleted file still open) under that name.
int Remove(Instance& in, const char* path, bool isDirectory, uint64_t directory,
           std::string_view hiddenAs = {}) {
  std::u16string volumePath;
  if (int e = VolumePathOf(in, path, &volumePath)) return e;
  PathHandle h(in.client,
               Request(volumePath, kDeleteAccess, FILE_OPEN,
                       isDirectory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE),
               /*reuseOpen=*/false);
  if (!h) return ErrnoOf(h.status());
  std::vector<OpenHandle*> spelled, others;
  for (OpenHandle* held : in.client.Handles().At(volumePath)) {
    (held->path == volumePath ? spelled : others).push_back(held);
  }
  std::vector<SetAside> plan;
  if (int e = PlanSetAside(in, volumePath, others, directory, &plan)) return e;
  // On a volume that keeps modes, a file without write bits goes like any
  // other: its directory decides, as POSIX has it.
  NTSTATUS status = isDirectory              ? in.client.DeleteDirectory(*h)
                    : in.client.KeepsPosix() ? in.client.DeleteFilePosix(*h)
                                             : in.client.DeleteFile(*h);
  h.Close(/*deleteOnClose=*/status == STATUS_SUCCESS);
  if (status != STATUS_SUCCESS) return ErrnoOf(status);
  if (!hiddenAs.empty()) Hidden(in, hiddenAs, spelled);
  SetAsideLater(std::move(plan));
  return 0;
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
    if (int e = VolumePathOf(in, path, &volumePath)) return e;
    PathHandle h(in.client,
                 Request(volumePath, kGenericRead | kGenericWrite, FILE_CREATE, FILE_DIRECTORY_FILE,
                         FILE_ATTRIBUTE_NORMAL),
                 /*reuseOpen=*/false);
    if (!h) return ErrnoOf(h.status());
    return GiveNewItemOwner(in, *h, mode);
  });
}

int OpUnlink(const char* path) {
  return Guarded([&] {
    auto* in = static_cast<Instance*>(fuse_get_context()->private_data);
    if (in == nullptr) return 0;
    // libfuse removes a hidden name after the last handle closed (also while
    // the mount is torn down): its item left the volume already.
    std::string_view name(path);
    if (in->hiddenNames.erase(std::string(name.substr(name.rfind('/') + 1))) != 0) return 0;
    // Setting a node aside that libfuse finds unopened: nothing to do.
    const ServedRequest& served = ThisRequest();
    if (served.settingAside != nullptr) return -EBUSY;
    return Remove(*in, path, false, served.node);
  });
}

int OpRmdir(const char* path) {
  return Guarded([&] {
    Instance& in = Current();
    // A directory's node set aside: libfuse forgets its name, and its open
    // handles serve it.
    const ServedRequest& served = ThisRequest();
    if (served.settingAside != nullptr) return 0;
    return Remove(in, path, true, served.node);
  });
}

int OpRename(const char* from, const char* to, unsigned int flags) {
  return Guarded([&] {
    Instance& in = Current();
    const ServedRequest& served = ThisRequest();
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
    bool replace = !(flags & RENAME_NOREPLACE);
    if (flags == 0 && LibfuseIsHiding(to)) {
      std::string_view hidden(to);
      hidden.remove_prefix(hidden.rfind('/') + 1);
      if (const SetAside* aside = served.settingAside) {
        std::string_view name(from);
        if (name.substr(name.rfind('/') + 1) != aside->name) return -EBUSY;
        Hidden(in, hidden, aside->handles);
        return 0;
      }
      // libfuse hides a deleted file that is still open by renaming it:
      // delete it on the volume instead (its handles keep it), and serve the
      // node from its handles.
      uint64_t directory = served.opcode == FUSE_UNLINK ? served.node : served.newDirectory;
      return Remove(in, from, false, directory, hidden);
    }
    if (served.settingAside != nullptr) return -EBUSY;
    std::u16string source, target;
    if (int e = VolumePathOf(in, from, &source)) return e;
    if (int e = VolumePathOf(in, to, &target)) return e;
    std::u16string upperSource = UpperAscii(source);
    std::u16string upperTarget = UpperAscii(target);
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
          if (int e2 = Remove(in, to, true, served.newDirectory)) return e2;
        }
      }
    }
    if (in.client.Operations().MoveFile == nullptr) return -EOPNOTSUPP;
    // The nodes libfuse leaves under names that lead elsewhere after the
    // move: the replaced item's and the moved item's other spellings. (libfuse
    // hid the target's node as spelled already, and moves the source's.)
    std::vector<SetAside> plan;
    HandleTable& handles = in.client.Handles();
    if (sameItem) {
      // libfuse drops the node of the new spelling, which the bridge cannot
      // set aside while it is open.
      for (OpenHandle* held : handles.At(target)) {
        if (held->path == target) return -EBUSY;
      }
    } else {
      std::vector<OpenHandle*> replaced, moved;
      for (OpenHandle* held : handles.At(target)) {
        if (held->path != target) replaced.push_back(held);
      }
      for (OpenHandle* held : handles.AtOrBelow(source)) {
        bool spelled = held->path.compare(0, source.size(), source) == 0;
        if (!spelled) moved.push_back(held);
      }
      if (int e = PlanSetAside(in, target, replaced, served.newDirectory, &plan)) return e;
      if (int e = PlanSetAside(in, source, moved, served.node, &plan)) return e;
    }
    return WithHandle(in, from, nullptr, kDeleteAccess, [&](OpenHandle& h) {
      NTSTATUS status = in.client.Move(h, target, replace);
      if (status != STATUS_SUCCESS) return ErrnoOf(status);
      SetAsideLater(std::move(plan));
      return 0;
    });
  });
}

}  // namespace orbelune::bridge
