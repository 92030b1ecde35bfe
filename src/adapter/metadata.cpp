// Length, allocation, attributes and times of an item.
#include "adapter/callback_support.h"
#include "adapter/callbacks.h"

namespace orbelune {

namespace {

// Stores a time given to SetFileTime. Three values are requests, not dates:
// 0 leaves the time alone, -1 and -2 stop and resume its automatic updates
// for the handle. The library passes all three times with every change of
// basic information (an attribute change alone included), so storing them
// as dates would reset the others to 1601 or to nonsense. The updates are
// not stopped; the time simply stays.
void SetTime(uint64_t* time, const FILETIME* given) {
  if (given == nullptr) return;
  const uint64_t value = FromFileTime(*given);
  constexpr uint64_t kStopUpdates = ~uint64_t{0};    // -1
  constexpr uint64_t kResumeUpdates = ~uint64_t{1};  // -2
  if (value == 0 || value == kStopUpdates || value == kResumeUpdates) return;
  *time = value;
}

}  // namespace

NTSTATUS ORBELUNE_API SetEndOfFile(const WCHAR* FileName, int64_t ByteOffset,
                                   DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (item->Kind == fkDirectory) return STATUS_INVALID_DEVICE_REQUEST;
    if (ByteOffset < 0) return STATUS_INVALID_PARAMETER;
    const int64_t oldSize = item->Size;
    NTSTATUS status = tree.ResizeContent(item, static_cast<uint64_t>(ByteOffset), SmallFileLimit);
    if (status != STATUS_SUCCESS) return status;
    // Growth costs the same at any size: the new bytes read as zeros.
    if (ByteOffset > oldSize) FileTree::SetSize(item, static_cast<uint64_t>(ByteOffset));
    if (item->Size != oldSize) tree.Touch(item, kTouchWrite | kTouchChange);
    return STATUS_SUCCESS;
  });
}

// Reserves storage only; a length below Size truncates, as a resize does.
NTSTATUS ORBELUNE_API SetAllocationSize(const WCHAR* FileName, int64_t AllocSize,
                                        DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (item->Kind == fkDirectory) return STATUS_INVALID_DEVICE_REQUEST;
    if (AllocSize < 0) return STATUS_INVALID_PARAMETER;
    const int64_t oldSize = item->Size;
    NTSTATUS status = tree.ResizeContent(item, static_cast<uint64_t>(AllocSize), SmallFileLimit);
    if (item->Size != oldSize) tree.Touch(item, kTouchWrite | kTouchChange);
    return status;
  });
}

NTSTATUS ORBELUNE_API SetFileAttributes(const WCHAR* FileName, uint32_t FileAttributes,
                                        DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    // Looked up by name; only an unlinked item, which no name reaches any
    // more, is taken from the handle.
    tfileitem* held = adapter::ContextItem(DokanFileInfo);
    tfileitem* item =
        held != nullptr && held->Unlinked ? held : adapter::LookupExisting(tree, FileName);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (FileAttributes != 0) tree.SetAttributes(item, FileAttributes);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ORBELUNE_API SetFileTime(const WCHAR* FileName, const FILETIME* CreationTime,
                                  const FILETIME* LastAccessTime, const FILETIME* LastWriteTime,
                                  DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    SetTime(&item->CreationTime, CreationTime);
    SetTime(&item->LastAccessTime, LastAccessTime);
    SetTime(&item->LastWriteTime, LastWriteTime);
    // Setting times is a change of its own: the change time is never set.
    tree.Touch(item, kTouchChange);
    return STATUS_SUCCESS;
  });
}

}  // namespace orbelune
