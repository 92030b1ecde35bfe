// The part of the Windows I/O manager that sits between a request and the
// volume's callbacks, shared by every client of a callback table (the FUSE
// bridge that serves the mount, and the in-process driver the tests use):
// one DOKAN_FILE_INFO per open handle, which create answers open a handle,
// the handles by path with re-keying on rename and delete, short-lived
// handles for requests that arrive by path, and the end of every handle
// (Cleanup, then CloseFile).
//
// Threads: the handle table and the kept handles change on one thread at a
// time, with nobody else in the client meanwhile; callbacks on handles kept
// open may run on several threads at once while the table stays as it is
// (the bridge's request lock, platform/fuse/instance.h, keeps to this).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/handle_table.h"
#include "core/driver_abi.h"
#include "core/posix_abi.h"

namespace orbelune {

// Read, write and delete sharing: POSIX has no share modes, and the volume
// tests none.
inline constexpr uint32_t kShareAll = 0x7u;

// A create as the I/O manager sends it.
struct CreateRequest {
  std::u16string_view path;
  uint32_t disposition = FILE_OPEN;
  uint32_t options = 0;
  uint32_t attributes = 0;
  uint32_t access = 0;
  uint32_t share = kShareAll;
  uint32_t processId = 0;
};

// What a "set basic information" request carries (FILE_BASIC_INFORMATION
// without its change time, which no callback takes). A time of 0 leaves it
// alone, -1 and -2 stop and resume its automatic updates; attributes of 0
// leave them alone.
struct BasicInformation {
  int64_t creationTime = 0;
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  uint32_t attributes = 0;
};

class IoClient {
 public:
  // The table is copied. options must outlive the client: every record the
  // callbacks receive points at it.
  IoClient(const DOKAN_OPERATIONS& ops, DOKAN_OPTIONS* options);
  // Ends every handle still open, as an unmount does.
  ~IoClient();
  IoClient(const IoClient&) = delete;
  IoClient& operator=(const IoClient&) = delete;

  const DOKAN_OPERATIONS& Operations() const { return ops_; }
  // The volume's POSIX table (copied; entries past its Size stay empty), or
  // none with null.
  void SetPosixOperations(const ORBELUNE_POSIX_OPERATIONS* ops);
  // Whether the volume keeps modes and owners: every POSIX entry is there.
  bool KeepsPosix() const { return keepsPosix_; }
  HandleTable& Handles() { return table_; }
  // Makes records and table entries for `count` open handles ahead: a mount
  // with up to that many open at a time allocates none while it serves.
  void ReserveHandles(size_t count);

  // Sends the create for a handle the caller keeps until Close. *handle
  // receives it when the answer opens one, else null; the answer itself is
  // returned unchanged (a collision that opened the existing item included).
  NTSTATUS Open(const CreateRequest& request, OpenHandle** handle);
  // Sends the create for a short-lived handle the caller holds in `into`;
  // *opened tells whether it must be ended.
  NTSTATUS OpenShortLived(const CreateRequest& request, OpenHandle* into, bool* opened);

  // A kept handle by its id, or null.
  OpenHandle* Find(uint64_t id) const;
  // The kept handles, oldest first.
  std::vector<OpenHandle*> OpenHandles() const;

  // Cleanup with DeleteOnClose as given. A deletion takes the item's path out
  // of the table, with the handles at and below it.
  void Cleanup(OpenHandle& h, bool deleteOnClose);
  // CloseFile; a kept handle is freed with it.
  void CloseFile(OpenHandle* h);
  // Cleanup (unless done) then CloseFile.
  void Close(OpenHandle* h, bool deleteOnClose = false);
  // Every kept handle, oldest first.
  void CloseAll();
  // Forgets every kept handle without a callback, as the driver library
  // does when its instance is closed: no Cleanup, no CloseFile.
  void AbandonAll();

  // The callbacks on a handle. An empty slot answers STATUS_NOT_IMPLEMENTED;
  // anything a callback throws becomes a failure status here.
  NTSTATUS Read(OpenHandle& h, void* buffer, uint32_t length, uint32_t* done, int64_t offset);
  NTSTATUS Write(OpenHandle& h, const void* buffer, uint32_t length, uint32_t* done,
                 int64_t offset);
  // Read and Write through the volume's sink and source entries; false from
  // CanMoveInPlace when the volume has none.
  bool CanMoveInPlace() const {
    return posix_.ReadFileTo != nullptr && posix_.WriteFileFrom != nullptr;
  }
  NTSTATUS ReadTo(OpenHandle& h, const ORBELUNE_BYTE_SINK& sink, uint32_t length, uint32_t* done,
                  int64_t offset);
  NTSTATUS WriteFrom(OpenHandle& h, const ORBELUNE_BYTE_SOURCE& source, uint32_t length,
                     uint32_t* done, int64_t offset);
  NTSTATUS Flush(OpenHandle& h);
  NTSTATUS GetInfo(OpenHandle& h, BY_HANDLE_FILE_INFORMATION* info);
  NTSTATUS SetEndOfFile(OpenHandle& h, int64_t length);
  NTSTATUS SetAllocationSize(OpenHandle& h, int64_t length);
  NTSTATUS SetAttributes(OpenHandle& h, uint32_t attributes);
  NTSTATUS SetTimes(OpenHandle& h, const FILETIME* creation, const FILETIME* access,
                    const FILETIME* write);
  // As the driver library serves the request: SetFileAttributes, then
  // SetFileTime with all three times, whatever the caller meant to change;
  // a failure of the first ends it.
  NTSTATUS SetBasicInformation(OpenHandle& h, const BasicInformation& basic);
  NTSTATUS DeleteFile(OpenHandle& h);
  NTSTATUS DeleteDirectory(OpenHandle& h);
  // On success every handle at or below the old path takes the new one, and
  // the handles of an item the move replaced leave the table.
  NTSTATUS Move(OpenHandle& h, std::u16string_view newPath, bool replaceIfExisting);
  NTSTATUS LockFile(OpenHandle& h, int64_t offset, int64_t length);
  NTSTATUS UnlockFile(OpenHandle& h, int64_t offset, int64_t length);
  NTSTATUS GetSecurity(OpenHandle& h, uint32_t* what, void* descriptor, uint32_t size,
                       uint32_t* needed);
  NTSTATUS SetSecurity(OpenHandle& h, uint32_t* what, void* descriptor, uint32_t size);
  // Each entry the volume lists goes to sink.
  NTSTATUS FindFiles(OpenHandle& h, const std::function<void(const WIN32_FIND_DATAW&)>& sink);
  // Each stream goes to sink until it answers false.
  NTSTATUS FindStreams(OpenHandle& h,
                       const std::function<bool(const WIN32_FIND_STREAM_DATA&)>& sink);

  // The POSIX table's entries; each answers STATUS_NOT_IMPLEMENTED when the
  // volume has none.
  NTSTATUS GetPosix(OpenHandle& h, ORBELUNE_POSIX_ATTRIBUTES* attributes);
  NTSTATUS SetPosix(OpenHandle& h, uint32_t which, const ORBELUNE_POSIX_ATTRIBUTES& attributes);
  // Makes the item at the path; no handle is opened.
  NTSTATUS CreateSpecial(std::u16string_view path, const ORBELUNE_POSIX_ATTRIBUTES& attributes,
                         std::string_view target, uint32_t processId = 0);
  NTSTATUS ReadSymbolicLink(OpenHandle& h, char* buffer, uint32_t length, uint32_t* targetLength);
  NTSTATUS DeleteFilePosix(OpenHandle& h);
  NTSTATUS FindFilesPosix(
      OpenHandle& h,
      const std::function<void(const WIN32_FIND_DATAW&, const ORBELUNE_POSIX_ATTRIBUTES&)>& sink);

  // The volume-wide callbacks.
  NTSTATUS GetDiskFreeSpace(uint64_t* freeAvailable, uint64_t* total, uint64_t* totalFree,
                            uint32_t processId = 0);
  NTSTATUS GetVolumeInformation(WCHAR* name, uint32_t nameSize, uint32_t* serial,
                                uint32_t* maxComponent, uint32_t* flags, WCHAR* fsName,
                                uint32_t fsNameSize, uint32_t processId = 0);
  NTSTATUS Mounted(std::u16string_view mountPoint);
  NTSTATUS Unmounted();
  // The mount's kPosixMount* flags, for a volume that takes them.
  NTSTATUS MountFlagsChanged(uint32_t flags);

 private:
  using KeptHandles = std::map<uint64_t, std::unique_ptr<OpenHandle>>;

  DOKAN_FILE_INFO NewInfo(uint32_t processId) const;
  NTSTATUS SendCreate(const CreateRequest& request, OpenHandle* h);
  // Takes the kept handle out; its record waits for the next open when the
  // reservation has room for it.
  void Forget(uint64_t id);

  DOKAN_OPERATIONS ops_;
  ORBELUNE_POSIX_OPERATIONS posix_{};
  bool keepsPosix_ = false;
  DOKAN_OPTIONS* options_;
  HandleTable table_;
  KeptHandles kept_;
  // Records of ended handles, up to the reserved count (ReserveHandles).
  std::vector<KeptHandles::node_type> spare_;
  uint64_t nextId_ = 1;
};

// The handle a request by path runs on, for the length of the request: with
// reuseOpen, a kept handle already open on the same path (so the request
// neither opens nor closes anything, and no close moves content), else a
// short-lived one that is ended when this goes out of scope.
class PathHandle {
 public:
  PathHandle(IoClient& client, const CreateRequest& request, bool reuseOpen);
  ~PathHandle();
  PathHandle(const PathHandle&) = delete;
  PathHandle& operator=(const PathHandle&) = delete;

  // The create's answer; STATUS_SUCCESS for a reused handle.
  NTSTATUS status() const { return status_; }
  explicit operator bool() const { return handle_ != nullptr; }
  OpenHandle& operator*() const { return *handle_; }
  OpenHandle* operator->() const { return handle_; }

  // Ends a short-lived handle now (Cleanup with DeleteOnClose as given, then
  // CloseFile); does nothing for a reused one.
  void Close(bool deleteOnClose = false);

 private:
  IoClient& client_;
  OpenHandle own_;
  OpenHandle* handle_ = nullptr;
  bool mustEnd_ = false;
  NTSTATUS status_ = STATUS_SUCCESS;
};

}  // namespace orbelune
