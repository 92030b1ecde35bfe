// ZwCreateFile: opens an existing item or creates a file or directory, and
// binds the item to the handle.
#include <memory>
#include <string>
#include <string_view>

#include "adapter/callback_support.h"
#include "adapter/callbacks.h"

namespace orbelune {

namespace {

using adapter::NameView;

// Names the shell would fill with its own bookkeeping; never created here.
constexpr std::u16string_view kReservedNames[] = {u"$RECYCLE.BIN", u"SYSTEM VOLUME INFORMATION"};

bool IsReserved(std::u16string_view upperName) {
  for (std::u16string_view reserved : kReservedNames) {
    if (upperName == reserved) return true;
  }
  return false;
}

NTSTATUS OpenExisting(FileTree& tree, tfileitem* item, uint32_t FileAttributes,
                      uint32_t CreateDisposition, uint32_t CreateOptions, DOKAN_FILE_INFO* info) {
  if (item->Kind == fkDirectory) {
    info->IsDirectory = 0xFF;
    if (CreateOptions & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
  } else {
    if (CreateOptions & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
    if (CreateDisposition == FILE_SUPERSEDE) item->Attributes = FileAttributes;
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
  tfileitem* parent = found.item;
  // A path that runs through a file names nothing that could ever exist.
  if (parent->Kind != fkDirectory) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::u16string_view upperName = found.remainder;
  if (NTSTATUS status = adapter::CheckNewName(upperName); status != STATUS_SUCCESS) return status;
  if (CreateDisposition == FILE_OPEN || CreateDisposition == FILE_OVERWRITE) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  if (CreateDisposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
  if (IsReserved(upperName)) return STATUS_NO_SUCH_FILE;

  bool directory = info->IsDirectory != 0 || (CreateOptions & FILE_DIRECTORY_FILE) ||
                   (FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  auto item = std::make_unique<tfileitem>();
  item->UpperName.assign(upperName);
  // Upper-casing keeps every position, so the name in its own case sits at
  // the same place in the name as received.
  item->Name.assign(fileName.substr(fileName.size() - upperName.size()));
  item->CreationTime = tree.Os().SystemTimeAsFileTime();
  item->LastAccessTime = item->CreationTime;
  item->LastWriteTime = item->CreationTime;
  item->Kind = directory ? fkDirectory : fkEmpty;
  item->Attributes = FileAttributes | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
  FileTree::AppendChild(parent, item.get());
  if (directory) info->IsDirectory = 0xFF;
  parent->LastAccessTime = item->CreationTime;
  parent->LastWriteTime = item->CreationTime;
  *created = item.release();
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ORBELUNE_API ZwCreateFile(const WCHAR* FileName, DOKAN_IO_SECURITY_CONTEXT*, uint32_t,
                                   uint32_t FileAttributes, uint32_t, uint32_t CreateDisposition,
                                   uint32_t CreateOptions, DOKAN_FILE_INFO* DokanFileInfo) {
  if (DokanFileInfo == nullptr) return STATUS_INVALID_PARAMETER;
  // Context names an item only when this create opens a handle on it.
  DokanFileInfo->Context = 0;
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    std::u16string_view fileName = NameView(FileName);
    if (adapter::HasOverlongComponent(fileName)) return STATUS_OBJECT_NAME_INVALID;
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
      tree.AcquireHandle(item);
      DokanFileInfo->Context = reinterpret_cast<uint64_t>(item);
    }
    return status;
  });
}

}  // namespace orbelune
