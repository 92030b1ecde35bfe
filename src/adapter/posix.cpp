// The callbacks only POSIX systems ask for (core/posix_abi.h): modes, owners,
// change times, and symbolic links, FIFOs, sockets and device nodes. Such
// items are ordinary file items to the Windows side: a link keeps its target
// as its content, the others are empty.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "adapter/callback_support.h"
#include "adapter/callbacks.h"

namespace orbelune {

namespace {

using adapter::NameView;

bool IsSpecialType(uint32_t type) {
  return type == kPosixSymlink || type == kPosixFifo || type == kPosixSocket ||
         type == kPosixCharDevice || type == kPosixBlockDevice;
}

// The link's target becomes its content, in host memory like any small file.
NTSTATUS StoreTarget(FileTree& tree, tfileitem* item, const char* target, uint32_t length) {
  NTSTATUS status = tree.ResizeContent(item, length, ChunkSize);
  if (status != STATUS_SUCCESS) return status;
  FileTree::SetSize(item, length);
  return tree.WriteContent(item, 0, target, length);
}

// What a directory with the set-group-ID bit passes on to an item made in
// it: its group, and to a directory the bit, so that everything made in a
// shared directory stays in its group.
void InheritFromDirectory(tfileitem* item) {
  const tfileitem& dir = *item->Parent;
  if ((PosixModeOf(dir) & kPosixSetGroupId) == 0) return;
  item->Gid = dir.Gid;
  if (item->Kind == fkDirectory) item->Mode = PosixModeOf(*item) | kPosixSetGroupId;
}

}  // namespace

ORBELUNE_POSIX_ATTRIBUTES adapter::PosixAttributesOf(const tfileitem& item) {
  ORBELUNE_POSIX_ATTRIBUTES a{};
  a.Mode = PosixModeOf(item);
  a.Flags = item.Mode == 0 ? kPosixModeIsDefault : 0;
  a.Uid = item.Uid;
  a.Gid = item.Gid;
  a.Device = item.Device;
  a.ChangeTime = ChangeTimeOf(item);
  a.Serial = item.Serial;
  return a;
}

NTSTATUS ORBELUNE_API GetPosixAttributes(const WCHAR* FileName,
                                         ORBELUNE_POSIX_ATTRIBUTES* Attributes,
                                         DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::ServeShared(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (Attributes == nullptr) return STATUS_INVALID_PARAMETER;
    *Attributes = adapter::PosixAttributesOf(*item);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ORBELUNE_API SetPosixAttributes(const WCHAR* FileName, uint32_t Which,
                                         const ORBELUNE_POSIX_ATTRIBUTES* Attributes,
                                         DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (Attributes == nullptr) return STATUS_INVALID_PARAMETER;
    if (Which & kPosixSetMode) FileTree::SetPermissions(item, Attributes->Mode);
    if (Which & kPosixSetUid) item->Uid = Attributes->Uid;
    if (Which & kPosixSetGid) item->Gid = Attributes->Gid;
    if (Which & kPosixSetNewOwner) InheritFromDirectory(item);
    tree.Touch(item, kTouchChange);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ORBELUNE_API CreateSpecialItem(const WCHAR* FileName,
                                        const ORBELUNE_POSIX_ATTRIBUTES* Attributes,
                                        const char* Target, uint32_t TargetLength,
                                        DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    if (Attributes == nullptr) return STATUS_INVALID_PARAMETER;
    const uint32_t type = Attributes->Mode & kPosixTypeMask;
    if (!IsSpecialType(type)) return STATUS_INVALID_PARAMETER;
    const bool link = type == kPosixSymlink;
    if (link && (Target == nullptr || TargetLength == 0 || TargetLength >= kMaxLinkTarget)) {
      return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view fileName = NameView(FileName);
    if (adapter::HasOverlongComponent(fileName)) return STATUS_OBJECT_NAME_INVALID;
    std::u16string upper = UpperAscii(fileName);
    LookupResult found = tree.LookupPath(upper);
    if (found.status == STATUS_SUCCESS) return STATUS_OBJECT_NAME_COLLISION;
    if (found.status != STATUS_OBJECT_NAME_NOT_FOUND) return found.status;
    if (NTSTATUS status = adapter::CheckNewPlace(found); status != STATUS_SUCCESS) return status;

    // Made whole before it joins the tree, so a failure leaves no trace.
    tfileitem made;
    made.Mode = type | (Attributes->Mode & kPosixPermissionMask);
    if (link) {
      if (NTSTATUS status = StoreTarget(tree, &made, Target, TargetLength);
          status != STATUS_SUCCESS) {
        return status;
      }
    }
    tfileitem* item = nullptr;
    NTSTATUS status =
        adapter::NewItem(tree, found, fileName, made.Kind, FILE_ATTRIBUTE_NORMAL, &item);
    if (status != STATUS_SUCCESS) {
      tree.ReleaseContent(&made);
      return status;
    }
    item->Mode = made.Mode;
    item->Uid = Attributes->Uid;
    item->Gid = Attributes->Gid;
    InheritFromDirectory(item);
    item->Device = type == kPosixCharDevice || type == kPosixBlockDevice ? Attributes->Device : 0;
    item->Data = made.Data;
    item->Size = made.Size;
    item->Allocated = made.Allocated;
    item->ZeroFrom = made.ZeroFrom;
    made.Kind = fkEmpty;  // the content now belongs to the item
    made.Data = 0;
    return STATUS_SUCCESS;
  });
}

NTSTATUS ORBELUNE_API ReadSymbolicLink(const WCHAR* FileName, char* Buffer, uint32_t BufferLength,
                                       uint32_t* TargetLength, DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::ServeShared(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if ((PosixModeOf(*item) & kPosixTypeMask) != kPosixSymlink) return STATUS_INVALID_PARAMETER;
    if (TargetLength == nullptr || (Buffer == nullptr && BufferLength > 0)) {
      return STATUS_INVALID_PARAMETER;
    }
    const uint64_t size = static_cast<uint64_t>(item->Size);
    const uint64_t n = std::min<uint64_t>(size, BufferLength);
    if (n > 0) {
      std::shared_lock<std::shared_mutex> content(tree.ContentLock(item));
      if (NTSTATUS status = tree.ReadContent(item, 0, Buffer, n); status != STATUS_SUCCESS) {
        return status;
      }
    }
    *TargetLength = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    tree.NoteRead(item);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ORBELUNE_API MountFlagsChanged(uint32_t Flags, DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    // As Linux file systems do: a read-only or noatime mount moves no
    // access time, strictatime moves it at every read. Under relatime, the
    // kernel's default for every mount, the program's own rule holds.
    if (Flags & (kPosixMountReadOnly | kPosixMountNoAccessTimes)) {
      tree.MountAccessTimes = AccessTimeRule::kOff;
    } else if (Flags & kPosixMountStrictAccessTimes) {
      tree.MountAccessTimes = AccessTimeRule::kStrict;
    } else {
      tree.MountAccessTimes.reset();
    }
    return STATUS_SUCCESS;
  });
}

void FillPosixOperations(ORBELUNE_POSIX_OPERATIONS* ops) {
  *ops = ORBELUNE_POSIX_OPERATIONS{};
  ops->Size = sizeof(ORBELUNE_POSIX_OPERATIONS);
  ops->GetPosixAttributes = GetPosixAttributes;
  ops->SetPosixAttributes = SetPosixAttributes;
  ops->CreateSpecialItem = CreateSpecialItem;
  ops->ReadSymbolicLink = ReadSymbolicLink;
  ops->FindFilesPosix = FindFilesPosix;
  ops->DeleteFilePosix = DeleteFilePosix;
  ops->ReadFileTo = ReadFileTo;
  ops->WriteFileFrom = WriteFileFrom;
  ops->MountFlagsChanged = MountFlagsChanged;
}

}  // namespace orbelune
