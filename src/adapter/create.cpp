// ZwCreateFile: opens an existing item or creates a file or directory, and
// binds the item to the handle.
#include <string>
#include <string_view>

#include "adapter/callback_support.h"
#include "adapter/callbacks.h"

namespace orbelune {

namespace {

using adapter::NameView;

// Gives the status for a path whose item exists. On a file, three dispositions drop the content
// before the switch picks the status, so FILE_OVERWRITE_IF empties the file and still answers with
// a collision.
NTSTATUS OpenExisting(FileTree& tree, tfileitem* item, uint32_t FileAttributes,
                      uint32_t CreateDisposition, uint32_t CreateOptions, DOKAN_FILE_INFO* info) {
  if (item->Kind == fkDirectory) {
    // Set before the option check, so the flag is there even when the open is refused.
    info->IsDirectory = 0xFF;
    if (CreateOptions & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
  } else {
    if (CreateOptions & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
    // Only superseding replaces the attributes; both overwrites keep the ones the file has.
    if (CreateDisposition == FILE_SUPERSEDE) tree.SetAttributes(item, FileAttributes);
    if (CreateDisposition == FILE_SUPERSEDE || CreateDisposition == FILE_OVERWRITE ||
        CreateDisposition == FILE_OVERWRITE_IF) {
      tree.ReleaseContent(item);
    }
  }
  switch (CreateDisposition) {
    case FILE_SUPERSEDE:
    case FILE_OPEN:
    case FILE_OVERWRITE:
      return STATUS_SUCCESS;
    case FILE_CREATE:
    // For the two _IF dispositions a collision means the item was already there. The status alone
    // can't tell this from a failed FILE_CREATE, so CreateOpensHandle is given the disposition
    // too.
    case FILE_OPEN_IF:
    case FILE_OVERWRITE_IF:
      return STATUS_OBJECT_NAME_COLLISION;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS CreateNew(FileTree& tree, const LookupResult& found, std::u16string_view fileName,
                   uint32_t FileAttributes, uint32_t CreateDisposition, uint32_t CreateOptions,
                   DOKAN_FILE_INFO* info, tfileitem** created) {
  // The place is checked before the disposition, so a bad place is reported even to a plain
  // FILE_OPEN.
  if (NTSTATUS status = adapter::CheckNewPlace(found); status != STATUS_SUCCESS) return status;
  if (CreateDisposition == FILE_OPEN || CreateDisposition == FILE_OVERWRITE) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  if (CreateDisposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;

  // Any one of the three signs asks for a directory. The attribute bit is added below so that it
  // agrees with the kind even if only FILE_DIRECTORY_FILE was given.
  bool directory = info->IsDirectory != 0 || (CreateOptions & FILE_DIRECTORY_FILE) ||
                   (FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  NTSTATUS status =
      adapter::NewItem(tree, found, fileName, directory ? fkDirectory : fkEmpty,
                       FileAttributes | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0), created);
  if (status == STATUS_SUCCESS && directory) info->IsDirectory = 0xFF;
  return status;
}

}  // namespace

NTSTATUS ORBELUNE_API ZwCreateFile(const WCHAR* FileName, DOKAN_IO_SECURITY_CONTEXT*, uint32_t,
                                   uint32_t FileAttributes, uint32_t, uint32_t CreateDisposition,
                                   uint32_t CreateOptions, DOKAN_FILE_INFO* DokanFileInfo) {
  if (DokanFileInfo == nullptr) return STATUS_INVALID_PARAMETER;
  // Context names an item only when this create opens a handle on it.
  DokanFileInfo->Context = 0;
  // Exclusive even for a plain open, so that no deletion can take the item away between the lookup
  // and AcquireHandle.
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    std::u16string_view fileName = NameView(FileName);
    if (adapter::HasOverlongComponent(fileName)) return STATUS_OBJECT_NAME_INVALID;
    // The lookup uses the upper-cased name, while CreateNew receives the caller's spelling.
    std::u16string upper = UpperAscii(fileName);
    LookupResult found = tree.LookupPath(upper);
    tfileitem* item = nullptr;
    NTSTATUS status;
    if (found.status == STATUS_SUCCESS) {
      item = found.item;
      status =
          OpenExisting(tree, item, FileAttributes, CreateDisposition, CreateOptions, DokanFileInfo);
    } else if (found.status == STATUS_OBJECT_NAME_NOT_FOUND) {
      status = CreateNew(tree, found, fileName, FileAttributes, CreateDisposition, CreateOptions,
                         DokanFileInfo, &item);
    } else {
      return found.status;
    }
    // The library will send Cleanup and CloseFile for these answers only.
    if (CreateOpensHandle(status, CreateDisposition)) {
      // CloseFile gives this hold back through Context, so the two must be set together.
      tree.AcquireHandle(item);
      DokanFileInfo->Context = reinterpret_cast<uint64_t>(item);
    }
    return status;
  });
}

}  // namespace orbelune
