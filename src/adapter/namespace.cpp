// Delete checks, rename and move. Deletion itself happens at Cleanup.
#include <string>

#include "adapter/callback_support.h"
#include "adapter/callbacks.h"

namespace orbelune {

namespace {

using adapter::NameView;

// The handle's item while it is still in the namespace.
tfileitem* LinkedItem(FileTree& tree, const WCHAR* FileName, DOKAN_FILE_INFO* info) {
  tfileitem* item = tree.HandleItem(FileName, info);
  return item != nullptr && !item->Unlinked ? item : nullptr;
}

// The check of a file's deletion; Windows refuses a read-only file, POSIX
// leaves the decision to the directory.
NTSTATUS CheckDelete(const WCHAR* FileName, DOKAN_FILE_INFO* info, bool readOnlyRefuses) {
  return adapter::ServeShared(info, [&](Volume&, FileTree& tree) {
    tfileitem* item = LinkedItem(tree, FileName, info);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (item->Kind == fkDirectory) return STATUS_ACCESS_DENIED;
    if (readOnlyRefuses && (item->Attributes & FILE_ATTRIBUTE_READONLY)) {
      return STATUS_CANNOT_DELETE;
    }
    return STATUS_SUCCESS;
  });
}

}  // namespace

NTSTATUS ORBELUNE_API DeleteFile(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo) {
  return CheckDelete(FileName, DokanFileInfo, /*readOnlyRefuses=*/true);
}

NTSTATUS ORBELUNE_API DeleteFilePosix(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo) {
  return CheckDelete(FileName, DokanFileInfo, /*readOnlyRefuses=*/false);
}

NTSTATUS ORBELUNE_API DeleteDirectory(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* item = LinkedItem(tree, FileName, DokanFileInfo);
    if (item == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Cleanup keeps the root, so agreeing to delete it would be a false success.
    if (item == &tree.RootItem) return STATUS_ACCESS_DENIED;
    if (item->Kind != fkDirectory) return STATUS_NOT_A_DIRECTORY;
    if (!item->Children.empty()) return STATUS_DIRECTORY_NOT_EMPTY;
    return STATUS_SUCCESS;
  });
}

// Every refusal comes before the first change, so a refused move changes nothing.
NTSTATUS ORBELUNE_API MoveFile(const WCHAR* FileName, const WCHAR* NewFileName,
                               BOOL ReplaceIfExisting, DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::Serve(DokanFileInfo, [&](Volume&, FileTree& tree) {
    tfileitem* source = LinkedItem(tree, FileName, DokanFileInfo);
    if (source == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (source == &tree.RootItem) return STATUS_ACCESS_DENIED;

    std::u16string_view newName = NameView(NewFileName);
    if (adapter::HasOverlongComponent(newName)) return STATUS_OBJECT_NAME_INVALID;
    std::u16string upper = UpperAscii(newName);
    LookupResult found = tree.LookupPath(upper);
    tfileitem* destination = nullptr;  // the directory that will hold the source
    tfileitem* replaced = nullptr;
    bool onItself = false;
    if (found.status == STATUS_SUCCESS) {
      if (found.item == source) {
        // A rename onto itself, perhaps in another letter case (`ren abc.txt
        // ABC.txt` asks without replacing): the name is its own, so nothing
        // stands in the way.
        onItself = true;
      } else if (!ReplaceIfExisting) {
        return STATUS_OBJECT_NAME_COLLISION;
      } else if (found.item->Kind == fkDirectory) {
        // Never destroys a directory; this also spares the root and every
        // ancestor of the source.
        return STATUS_ACCESS_DENIED;
      } else {
        replaced = found.item;
      }
      destination = found.item->Parent;
    } else if (found.status == STATUS_OBJECT_NAME_NOT_FOUND) {
      destination = found.item;
      if (destination->Kind != fkDirectory) return STATUS_OBJECT_PATH_NOT_FOUND;
      if (NTSTATUS status = adapter::CheckNewName(found.remainder); status != STATUS_SUCCESS) {
        return status;
      }
    } else {
      return found.status;
    }
    // A directory moved into its own subtree would leave the tree.
    if (source->Kind == fkDirectory && adapter::IsWithin(destination, source)) {
      return STATUS_INVALID_PARAMETER;
    }

    // Everything that may throw happens before the first change.
    std::u16string_view newUpper = found.remainder;
    bool renamed = newUpper != source->UpperName;
    std::u16string nextUpper = renamed ? std::u16string(newUpper) : source->UpperName;
    // A move under the same name keeps the old spelling; a rename onto
    // itself takes the new one.
    std::u16string nextName = renamed || onItself
                                  ? std::u16string(newName.substr(newName.size() - newUpper.size()))
                                  : source->Name;
    tree.MoveItem(source, destination, replaced, nextName, nextUpper);
    return STATUS_SUCCESS;
  });
}

}  // namespace orbelune
