// The driver library's records, callback table and values, declared by this
// project from the library's published binary layout (64-bit Windows). The same
// declarations serve the Linux FUSE bridge, so names are UTF-16 (char16_t) and
// every field has a fixed width on both systems.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ntstatus.h"

#if defined(_WIN32)
#define ORBELUNE_API __stdcall
#else
#define ORBELUNE_API
#endif

namespace orbelune {

using WCHAR = char16_t;
using BOOL = int32_t;
using DOKAN_HANDLE = void*;

struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

inline uint64_t FromFileTime(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME ToFileTime(uint64_t v) {
  return FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

struct BY_HANDLE_FILE_INFORMATION {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t dwVolumeSerialNumber;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t nNumberOfLinks;
  uint32_t nFileIndexHigh;
  uint32_t nFileIndexLow;
};

inline constexpr size_t kMaxPath = 260;

struct WIN32_FIND_DATAW {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  WCHAR cFileName[kMaxPath];
  WCHAR cAlternateFileName[14];
};

struct WIN32_FIND_STREAM_DATA {
  int64_t StreamSize;
  WCHAR cStreamName[kMaxPath + 36];
};

// Opaque to the volume: the library's security context of a create request.
struct alignas(8) DOKAN_IO_SECURITY_CONTEXT {
  unsigned char Opaque[72];
};

struct DOKAN_OPTIONS {
  uint16_t Version;
  uint8_t SingleThread;
  uint32_t Options;
  uint64_t GlobalContext;
  const WCHAR* MountPoint;
  const WCHAR* UNCName;
  uint32_t Timeout;
  uint32_t AllocationUnitSize;
  uint32_t SectorSize;
  uint32_t VolumeSecurityDescriptorLength;
  char VolumeSecurityDescriptor[16384];
};

struct DOKAN_FILE_INFO {
  uint64_t Context;
  uint64_t DokanContext;
  DOKAN_OPTIONS* DokanOptions;
  void* ProcessingContext;
  uint32_t ProcessId;
  uint8_t IsDirectory;
  uint8_t DeleteOnClose;
  uint8_t PagingIo;
  uint8_t SynchronousIo;
  uint8_t Nocache;
  uint8_t WriteToEndOfFile;
};

using PFillFindData = int(ORBELUNE_API*)(WIN32_FIND_DATAW*, DOKAN_FILE_INFO*);
using PFillFindStreamData = BOOL(ORBELUNE_API*)(WIN32_FIND_STREAM_DATA*, void*);

struct DOKAN_OPERATIONS {
  NTSTATUS(ORBELUNE_API* ZwCreateFile)
  (const WCHAR* FileName, DOKAN_IO_SECURITY_CONTEXT* SecurityContext, uint32_t DesiredAccess,
   uint32_t FileAttributes, uint32_t ShareAccess, uint32_t CreateDisposition,
   uint32_t CreateOptions, DOKAN_FILE_INFO* DokanFileInfo);
  void(ORBELUNE_API* Cleanup)(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
  void(ORBELUNE_API* CloseFile)(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* ReadFile)
  (const WCHAR* FileName, void* Buffer, uint32_t BufferLength, uint32_t* ReadLength, int64_t Offset,
   DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* WriteFile)
  (const WCHAR* FileName, const void* Buffer, uint32_t NumberOfBytesToWrite,
   uint32_t* NumberOfBytesWritten, int64_t Offset, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* FlushFileBuffers)(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* GetFileInformation)
  (const WCHAR* FileName, BY_HANDLE_FILE_INFORMATION* Buffer, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* FindFiles)
  (const WCHAR* FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* FindFilesWithPattern)
  (const WCHAR* PathName, const WCHAR* SearchPattern, PFillFindData FillFindData,
   DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* SetFileAttributes)
  (const WCHAR* FileName, uint32_t FileAttributes, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* SetFileTime)
  (const WCHAR* FileName, const FILETIME* CreationTime, const FILETIME* LastAccessTime,
   const FILETIME* LastWriteTime, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* DeleteFile)(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* DeleteDirectory)(const WCHAR* FileName, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* MoveFile)
  (const WCHAR* FileName, const WCHAR* NewFileName, BOOL ReplaceIfExisting,
   DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* SetEndOfFile)
  (const WCHAR* FileName, int64_t ByteOffset, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* SetAllocationSize)
  (const WCHAR* FileName, int64_t AllocSize, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* LockFile)
  (const WCHAR* FileName, int64_t ByteOffset, int64_t Length, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* UnlockFile)
  (const WCHAR* FileName, int64_t ByteOffset, int64_t Length, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* GetDiskFreeSpace)
  (uint64_t* FreeBytesAvailable, uint64_t* TotalNumberOfBytes, uint64_t* TotalNumberOfFreeBytes,
   DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* GetVolumeInformation)
  (WCHAR* VolumeNameBuffer, uint32_t VolumeNameSize, uint32_t* VolumeSerialNumber,
   uint32_t* MaximumComponentLength, uint32_t* FileSystemFlags, WCHAR* FileSystemNameBuffer,
   uint32_t FileSystemNameSize, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* Mounted)(const WCHAR* MountPoint, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* Unmounted)(DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* GetFileSecurity)
  (const WCHAR* FileName, uint32_t* SecurityInformation, void* SecurityDescriptor,
   uint32_t BufferLength, uint32_t* LengthNeeded, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* SetFileSecurity)
  (const WCHAR* FileName, uint32_t* SecurityInformation, void* SecurityDescriptor,
   uint32_t BufferLength, DOKAN_FILE_INFO* DokanFileInfo);
  NTSTATUS(ORBELUNE_API* FindStreams)
  (const WCHAR* FileName, PFillFindStreamData FillFindStreamData, void* FindStreamContext,
   DOKAN_FILE_INFO* DokanFileInfo);
};

// Exported functions of the library that the program calls.
using PDokanInit = void(ORBELUNE_API*)();
using PDokanShutdown = void(ORBELUNE_API*)();
using PDokanCreateFileSystem = int(ORBELUNE_API*)(DOKAN_OPTIONS*, DOKAN_OPERATIONS*, DOKAN_HANDLE*);
using PDokanRemoveMountPoint = BOOL(ORBELUNE_API*)(const WCHAR*);
using PDokanCloseHandle = void(ORBELUNE_API*)(DOKAN_HANDLE);
using PDokanIsFileSystemRunning = BOOL(ORBELUNE_API*)(DOKAN_HANDLE);

// Results of DokanCreateFileSystem.
inline constexpr int DOKAN_SUCCESS = 0;
inline constexpr int DOKAN_ERROR = -1;
inline constexpr int DOKAN_DRIVE_LETTER_ERROR = -2;
inline constexpr int DOKAN_DRIVER_INSTALL_ERROR = -3;
inline constexpr int DOKAN_START_ERROR = -4;
inline constexpr int DOKAN_MOUNT_ERROR = -5;
inline constexpr int DOKAN_MOUNT_POINT_ERROR = -6;
inline constexpr int DOKAN_VERSION_ERROR = -7;

// Option bits.
inline constexpr uint32_t DOKAN_OPTION_DEBUG = 1;
inline constexpr uint32_t DOKAN_OPTION_STDERR = 2;
inline constexpr uint32_t DOKAN_OPTION_ALT_STREAM = 4;
inline constexpr uint32_t DOKAN_OPTION_WRITE_PROTECT = 8;
inline constexpr uint32_t DOKAN_OPTION_NETWORK = 16;
inline constexpr uint32_t DOKAN_OPTION_REMOVABLE = 32;
inline constexpr uint32_t DOKAN_OPTION_MOUNT_MANAGER = 64;
inline constexpr uint32_t DOKAN_OPTION_CURRENT_SESSION = 128;
inline constexpr uint32_t DOKAN_OPTION_FILELOCK_USER_MODE = 256;
inline constexpr uint32_t DOKAN_OPTION_CASE_SENSITIVE = 512;
// Read only by the Linux bridge, never set for the Windows library: the mount
// is open to every user of the machine. Without it, only its maker may enter.
inline constexpr uint32_t BRIDGE_OPTION_ALLOW_OTHER = 1u << 16;
// Also the bridge's: the mount is made noatime.
inline constexpr uint32_t BRIDGE_OPTION_NOATIME = 1u << 17;
// Also the bridge's: how many threads serve the mount, 1 to
// kBridgeMaxThreads, in these bits (none set: one).
inline constexpr uint32_t kBridgeMaxThreads = 16;
inline constexpr uint32_t kBridgeThreadsShift = 24;
inline constexpr uint32_t BRIDGE_OPTION_THREADS_MASK = 0x1Fu << kBridgeThreadsShift;
inline constexpr uint32_t BridgeThreadsOption(uint32_t threads) {
  return (threads << kBridgeThreadsShift) & BRIDGE_OPTION_THREADS_MASK;
}
inline constexpr uint32_t BridgeThreadsOf(uint32_t options) {
  const uint32_t threads = (options & BRIDGE_OPTION_THREADS_MASK) >> kBridgeThreadsShift;
  return threads == 0 ? 1 : threads < kBridgeMaxThreads ? threads : kBridgeMaxThreads;
}

// Create dispositions and options (kernel values).
inline constexpr uint32_t FILE_SUPERSEDE = 0;
inline constexpr uint32_t FILE_OPEN = 1;
inline constexpr uint32_t FILE_CREATE = 2;
inline constexpr uint32_t FILE_OPEN_IF = 3;
inline constexpr uint32_t FILE_OVERWRITE = 4;
inline constexpr uint32_t FILE_OVERWRITE_IF = 5;
inline constexpr uint32_t FILE_DIRECTORY_FILE = 0x1;
inline constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x40;

// Whether a create's answer leaves a handle open, to be ended with Cleanup
// and CloseFile. FILE_OPEN_IF, FILE_OVERWRITE_IF and FILE_SUPERSEDE report
// that they opened an existing item with STATUS_OBJECT_NAME_COLLISION.
inline constexpr bool CreateOpensHandle(NTSTATUS status, uint32_t disposition) {
  return status == STATUS_SUCCESS ||
         (status == STATUS_OBJECT_NAME_COLLISION &&
          (disposition == FILE_OPEN_IF || disposition == FILE_OVERWRITE_IF ||
           disposition == FILE_SUPERSEDE));
}

// Whether a create that opened a handle made the item: every disposition but
// FILE_OPEN and FILE_OVERWRITE may, and reports an existing item with
// STATUS_OBJECT_NAME_COLLISION (see CreateOpensHandle).
inline constexpr bool CreateMadeItem(NTSTATUS status, uint32_t disposition) {
  return status == STATUS_SUCCESS && disposition != FILE_OPEN && disposition != FILE_OVERWRITE;
}

// What a read or write gives back, whichever way its bytes moved: the bytes
// done (never more than asked), or the status it failed with.
struct TransferOutcome {
  NTSTATUS status;
  uint32_t bytes;
};

// A read that ran into the end of the file read nothing, and that is no
// error.
inline constexpr TransferOutcome ReadOutcome(NTSTATUS status, uint32_t done, uint32_t asked) {
  if (status == STATUS_END_OF_FILE) return {STATUS_SUCCESS, 0};
  if (status != STATUS_SUCCESS) return {status, 0};
  return {STATUS_SUCCESS, done < asked ? done : asked};
}

// A write whose bytes came from a source that gave out before the volume had
// them all failed on the way in, not for want of memory: the volume answers
// STATUS_INSUFFICIENT_RESOURCES either way, so the caller says which.
inline constexpr TransferOutcome WriteOutcome(NTSTATUS status, uint32_t done, uint32_t asked,
                                              bool sourceGaveOut = false) {
  if (sourceGaveOut && status != STATUS_SUCCESS) return {STATUS_IO_DEVICE_ERROR, 0};
  if (status != STATUS_SUCCESS) return {status, 0};
  return {STATUS_SUCCESS, done < asked ? done : asked};
}

// File attribute bits.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

inline constexpr uint32_t FILE_UNICODE_ON_DISK = 4;

// Layout on 64-bit Windows; the FUSE bridge and the test double rely on it.
static_assert(sizeof(void*) != 8 || sizeof(DOKAN_OPTIONS) == 16432);
static_assert(offsetof(DOKAN_OPTIONS, SingleThread) == 2);
static_assert(offsetof(DOKAN_OPTIONS, Options) == 4);
static_assert(offsetof(DOKAN_OPTIONS, GlobalContext) == 8);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_OPTIONS, MountPoint) == 16);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_OPTIONS, UNCName) == 24);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_OPTIONS, Timeout) == 32);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_OPTIONS, AllocationUnitSize) == 36);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_OPTIONS, SectorSize) == 40);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_OPTIONS, VolumeSecurityDescriptorLength) == 44);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_OPTIONS, VolumeSecurityDescriptor) == 48);
static_assert(sizeof(void*) != 8 || sizeof(DOKAN_FILE_INFO) == 48);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_FILE_INFO, DokanOptions) == 16);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_FILE_INFO, ProcessId) == 32);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_FILE_INFO, IsDirectory) == 36);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_FILE_INFO, DeleteOnClose) == 37);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_FILE_INFO, PagingIo) == 38);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_FILE_INFO, SynchronousIo) == 39);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_FILE_INFO, Nocache) == 40);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_FILE_INFO, WriteToEndOfFile) == 41);
static_assert(sizeof(void*) != 8 || sizeof(DOKAN_OPERATIONS) == 200);
static_assert(sizeof(void*) != 8 || offsetof(DOKAN_OPERATIONS, FindStreams) == 192);
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44);
static_assert(offsetof(WIN32_FIND_DATAW, cAlternateFileName) == 564);
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber) == 28);
static_assert(sizeof(WIN32_FIND_STREAM_DATA) == 600);
static_assert(sizeof(DOKAN_IO_SECURITY_CONTEXT) == 72);

}  // namespace orbelune
