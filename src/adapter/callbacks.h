// The volume's answers to the driver library: one free function per slot of
// the callback table, each with the table's exact signature so the table can
// be handed to the real library unchanged.
//
// Threads: the library calls the callbacks on any of its threads, several at
// once. Each runs under the volume's Lock: shared for a request that only
// reads (a file's bytes, information, listings, a link's target, free
// space) and for a write inside a file (which holds the file's content
// lock, FileTree::ContentLock), exclusive for everything that changes the
// tree, a growing write among them.
// The main thread takes it exclusive to read the whole tree while mounted (an
// image save, the device watch), shared for the status: then requests wait,
// none fails. The main thread writes MountHandle and VolumeLabel only around
// mount and unmount; MountHandle is atomic because the callbacks read it
// while the main thread may be about to change it. The lock order is in
// docs/architecture.md ("Locks").
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "core/driver_abi.h"
#include "core/posix_abi.h"
#include "tree/file_tree.h"

namespace orbelune {

// Longest name component the volume accepts, in UTF-16 units.
inline constexpr size_t kMaxComponentLength = 255;

class Volume {
 public:
  explicit Volume(FileTree& tree);
  FileTree& Tree() { return tree_; }

  // Low 32 bits are the volume serial number.
  std::atomic<uint64_t> MountHandle{0};
  // Filled with "OrbeLune" here and again by the binding before mounting.
  WCHAR VolumeLabel[4096] = {};
  // Held by every callback for its whole run, shared by those that only
  // read, exclusive by the others; taken by the main thread when it must
  // reach the tree and the store while the volume is mounted (saving a
  // drive image, checking the device). The first lock of every order.
  std::shared_mutex Lock;

 private:
  FileTree& tree_;
};

// The volume a mount serves travels in its option record's GlobalContext,
// which the library hands to every callback; no volume is process-wide.
uint64_t GlobalContextFor(Volume& volume);
// The volume of the mount a callback serves; null without one.
Volume* ServedVolume(const DOKAN_FILE_INFO* info);

// Fills the 24 entries; FindFilesWithPattern stays null so that the library
// applies patterns itself.
void FillDriverOperations(DOKAN_OPERATIONS* ops);
// Fills the table a POSIX bridge asks for beside the callback table.
void FillPosixOperations(ORBELUNE_POSIX_OPERATIONS* ops);

NTSTATUS ORBELUNE_API ZwCreateFile(const WCHAR* FileName,
                                   DOKAN_IO_SECURITY_CONTEXT* SecurityContext,
                                   uint32_t DesiredAccess, uint32_t FileAttributes,
                                   uint32_t ShareAccess, uint32_t CreateDisposition,
                                   uint32_t CreateOptions, DOKAN_FILE_INFO* DokanFileInfo);
void ORBELUNE_API Cleanup(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
void ORBELUNE_API CloseFile(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API ReadFile(const WCHAR* FileName, void* Buffer, uint32_t BufferLength,
                               uint32_t* ReadLength, int64_t Offset,
                               DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API WriteFile(const WCHAR* FileName, const void* Buffer,
                                uint32_t NumberOfBytesToWrite, uint32_t* NumberOfBytesWritten,
                                int64_t Offset, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API ReadFileTo(const WCHAR* FileName, const ORBELUNE_BYTE_SINK* Sink,
                                 uint32_t Length, uint32_t* ReadLength, int64_t Offset,
                                 DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API WriteFileFrom(const WCHAR* FileName, const ORBELUNE_BYTE_SOURCE* Source,
                                    uint32_t Length, uint32_t* WrittenLength, int64_t Offset,
                                    DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API FlushFileBuffers(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API GetFileInformation(const WCHAR* FileName, BY_HANDLE_FILE_INFORMATION* Buffer,
                                         DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API FindFiles(const WCHAR* FileName, PFillFindData FillFindData,
                                DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API FindStreams(const WCHAR* FileName, PFillFindStreamData FillFindStreamData,
                                  void* FindStreamContext, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API Mounted(const WCHAR* MountPoint, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API Unmounted(DOKAN_FILE_INFO* DokanFileInfo);

NTSTATUS ORBELUNE_API DeleteFile(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API DeleteDirectory(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API MoveFile(const WCHAR* FileName, const WCHAR* NewFileName,
                               BOOL ReplaceIfExisting, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API SetEndOfFile(const WCHAR* FileName, int64_t ByteOffset,
                                   DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API SetAllocationSize(const WCHAR* FileName, int64_t AllocSize,
                                        DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API SetFileAttributes(const WCHAR* FileName, uint32_t FileAttributes,
                                        DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API SetFileTime(const WCHAR* FileName, const FILETIME* CreationTime,
                                  const FILETIME* LastAccessTime, const FILETIME* LastWriteTime,
                                  DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API LockFile(const WCHAR* FileName, int64_t ByteOffset, int64_t Length,
                               DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API UnlockFile(const WCHAR* FileName, int64_t ByteOffset, int64_t Length,
                                 DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API GetFileSecurity(const WCHAR* FileName, uint32_t* SecurityInformation,
                                      void* SecurityDescriptor, uint32_t BufferLength,
                                      uint32_t* LengthNeeded, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API SetFileSecurity(const WCHAR* FileName, uint32_t* SecurityInformation,
                                      void* SecurityDescriptor, uint32_t BufferLength,
                                      DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API GetDiskFreeSpace(uint64_t* FreeBytesAvailable, uint64_t* TotalNumberOfBytes,
                                       uint64_t* TotalNumberOfFreeBytes,
                                       DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API GetVolumeInformation(WCHAR* VolumeNameBuffer, uint32_t VolumeNameSize,
                                           uint32_t* VolumeSerialNumber,
                                           uint32_t* MaximumComponentLength,
                                           uint32_t* FileSystemFlags, WCHAR* FileSystemNameBuffer,
                                           uint32_t FileSystemNameSize,
                                           DOKAN_FILE_INFO* DokanFileInfo);

// The POSIX table's entries (posix.cpp; the unlink check beside DeleteFile,
// the listing beside FindFiles).
NTSTATUS ORBELUNE_API GetPosixAttributes(const WCHAR* FileName,
                                         ORBELUNE_POSIX_ATTRIBUTES* Attributes,
                                         DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API SetPosixAttributes(const WCHAR* FileName, uint32_t Which,
                                         const ORBELUNE_POSIX_ATTRIBUTES* Attributes,
                                         DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API CreateSpecialItem(const WCHAR* FileName,
                                        const ORBELUNE_POSIX_ATTRIBUTES* Attributes,
                                        const char* Target, uint32_t TargetLength,
                                        DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API ReadSymbolicLink(const WCHAR* FileName, char* Buffer, uint32_t BufferLength,
                                       uint32_t* TargetLength, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API FindFilesPosix(const WCHAR* FileName, PFillFindDataPosix FillFindData,
                                     DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API DeleteFilePosix(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
NTSTATUS ORBELUNE_API MountFlagsChanged(uint32_t Flags, DOKAN_FILE_INFO* DokanFileInfo);

}  // namespace orbelune
