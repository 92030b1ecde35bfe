// The volume object, the callback table, and the answers that concern the
// volume as a whole or that the volume never supports.
#include <algorithm>
#include <cstdint>

#include "adapter/callback_support.h"
#include "adapter/callbacks.h"

namespace orbelune {

namespace {

// Ties a Volume to the driver library and answers the requests that concern the whole volume. The
// volume's address travels as an integer in the mount options' GlobalContext: GlobalContextFor
// produces it and ServedVolume turns it back on a callback. FillDriverOperations builds the table
// through which the library reaches the callbacks, including those defined in the other adapter
// sources. The volume and disk space queries fill optional outputs under ServeShared, while locks
// and security requests get a fixed refusal.
constexpr char16_t kDefaultLabel[] = u"OrbeLune";
constexpr char16_t kFileSystemName[] = u"NTFS";

// Copies text into a buffer of size units, cut to leave room for the zero.
void CopyCut(std::u16string_view text, WCHAR* buffer, uint32_t size) {
  // A zero size must leave here, because size - 1 would wrap to 4294967295 and the copy would
  // overrun the buffer.
  if (buffer == nullptr || size == 0) return;
  // With size 5, the label OrbeLune is cut to n = 4, giving Orbe and the zero in the fifth unit.
  size_t n = std::min<size_t>(text.size(), size - 1);
  std::copy_n(text.data(), n, buffer);
  buffer[n] = 0;
}

}  // namespace

Volume::Volume(FileTree& tree) : tree_(tree) {
  // The array's end lies past its terminating zero, so nine units are copied for the eight letters
  // and VolumeLabel must hold at least that many.
  std::copy(std::begin(kDefaultLabel), std::end(kDefaultLabel), VolumeLabel);
}

// Only the address is stored, with no ownership, so the volume must stay alive and in place for as
// long as callbacks can arrive.
uint64_t GlobalContextFor(Volume& volume) {
  return reinterpret_cast<uintptr_t>(&volume);
}

// Reverses GlobalContextFor. The result is null when the info or its options are missing, and also
// when the context is 0, so callers have to test it before use.
Volume* ServedVolume(const DOKAN_FILE_INFO* info) {
  if (info == nullptr || info->DokanOptions == nullptr) return nullptr;
  return reinterpret_cast<Volume*>(static_cast<uintptr_t>(info->DokanOptions->GlobalContext));
}

void FillDriverOperations(DOKAN_OPERATIONS* ops) {
  *ops = DOKAN_OPERATIONS{};
  ops->ZwCreateFile = ZwCreateFile;
  ops->Cleanup = Cleanup;
  ops->CloseFile = CloseFile;
  ops->ReadFile = ReadFile;
  ops->WriteFile = WriteFile;
  ops->FlushFileBuffers = FlushFileBuffers;
  ops->GetFileInformation = GetFileInformation;
  ops->FindFiles = FindFiles;
  // Left null so that the library falls back to FindFiles and applies the search pattern itself.
  ops->FindFilesWithPattern = nullptr;
  ops->SetFileAttributes = SetFileAttributes;
  ops->SetFileTime = SetFileTime;
  ops->DeleteFile = DeleteFile;
  ops->DeleteDirectory = DeleteDirectory;
  ops->MoveFile = MoveFile;
  ops->SetEndOfFile = SetEndOfFile;
  ops->SetAllocationSize = SetAllocationSize;
  ops->LockFile = LockFile;
  ops->UnlockFile = UnlockFile;
  ops->GetDiskFreeSpace = GetDiskFreeSpace;
  ops->GetVolumeInformation = GetVolumeInformation;
  ops->Mounted = Mounted;
  ops->Unmounted = Unmounted;
  ops->GetFileSecurity = GetFileSecurity;
  ops->SetFileSecurity = SetFileSecurity;
  ops->FindStreams = FindStreams;
}

NTSTATUS ORBELUNE_API FlushFileBuffers(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::ServeShared(DokanFileInfo, [&](Volume&, FileTree& tree) {
    const tfileitem* item = tree.HandleItem(FileName, DokanFileInfo);
    // With no item behind the name or handle there is nothing to write out, so the flush counts as
    // done instead of failing.
    return item == nullptr ? STATUS_SUCCESS : FileTree::FlushContent(item);
  });
}

NTSTATUS ORBELUNE_API Mounted(const WCHAR*, DOKAN_FILE_INFO*) {
  return STATUS_SUCCESS;
}

NTSTATUS ORBELUNE_API Unmounted(DOKAN_FILE_INFO*) {
  return STATUS_SUCCESS;
}

// Byte-range locks and security descriptors are not kept by this volume.
NTSTATUS ORBELUNE_API LockFile(const WCHAR*, int64_t, int64_t, DOKAN_FILE_INFO*) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ORBELUNE_API UnlockFile(const WCHAR*, int64_t, int64_t, DOKAN_FILE_INFO*) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ORBELUNE_API GetFileSecurity(const WCHAR*, uint32_t*, void*, uint32_t, uint32_t*,
                                      DOKAN_FILE_INFO*) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ORBELUNE_API SetFileSecurity(const WCHAR*, uint32_t*, void*, uint32_t, DOKAN_FILE_INFO*) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ORBELUNE_API GetVolumeInformation(WCHAR* VolumeNameBuffer, uint32_t VolumeNameSize,
                                           uint32_t* VolumeSerialNumber,
                                           uint32_t* MaximumComponentLength,
                                           uint32_t* FileSystemFlags, WCHAR* FileSystemNameBuffer,
                                           uint32_t FileSystemNameSize,
                                           DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::ServeShared(DokanFileInfo, [&](Volume& volume, FileTree&) {
    // Bounded by the array, in case a label fills it without a terminator.
    const WCHAR* labelEnd =
        std::find(std::begin(volume.VolumeLabel), std::end(volume.VolumeLabel), WCHAR{0});
    // When no zero is found, labelEnd is the array's end and the view covers the whole label.
    std::u16string_view label(volume.VolumeLabel, labelEnd - volume.VolumeLabel);
    CopyCut(label, VolumeNameBuffer, VolumeNameSize);
    // The serial is the low 32 bits of the mount handle, so it follows the handle's current value
    // and is not a stored property of the volume. Like the other outputs here, it is skipped when
    // the caller passes null.
    if (VolumeSerialNumber != nullptr) {
      *VolumeSerialNumber = static_cast<uint32_t>(volume.MountHandle.load());
    }
    if (MaximumComponentLength != nullptr) {
      *MaximumComponentLength = static_cast<uint32_t>(kMaxComponentLength);
    }
    if (FileSystemFlags != nullptr) *FileSystemFlags = FILE_UNICODE_ON_DISK;
    CopyCut(kFileSystemName, FileSystemNameBuffer, FileSystemNameSize);
    return STATUS_SUCCESS;
  });
}

// Files in host memory take drive space as files in the store do; names and
// other metadata take none.
NTSTATUS ORBELUNE_API GetDiskFreeSpace(uint64_t* FreeBytesAvailable, uint64_t* TotalNumberOfBytes,
                                       uint64_t* TotalNumberOfFreeBytes,
                                       DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::ServeShared(DokanFileInfo, [&](Volume&, FileTree& tree) {
    // Read once so that both free figures in one answer agree. They are always equal, as no
    // per-user quota is applied.
    const uint64_t free = tree.FreeBytes();
    if (FreeBytesAvailable != nullptr) *FreeBytesAvailable = free;
    if (TotalNumberOfBytes != nullptr) *TotalNumberOfBytes = tree.Store().Capacity();
    if (TotalNumberOfFreeBytes != nullptr) *TotalNumberOfFreeBytes = free;
    return STATUS_SUCCESS;
  });
}

}  // namespace orbelune
