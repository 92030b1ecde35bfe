// An in-process stand-in for the driver library, for tests: a test reads like
// a client working with handles. Every call goes through the same
// I/O-manager client that serves the mount on Linux (one DOKAN_FILE_INFO per
// open handle, the create rules, re-keying on rename and delete, Cleanup then
// CloseFile), which calls the callback table directly.
//
// Threads: one test thread drives it; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/io_client.h"
#include "core/driver_abi.h"

namespace orbelune {

class SimDriver {
 public:
  using Handle = int;  // 0 is never a handle

  struct CreateArgs {
    uint32_t disposition = FILE_OPEN;
    uint32_t options = 0;
    uint32_t attributes = 0;
    uint32_t access = 0;
  };

  // The table is copied. globalContext is what the mount's option record
  // carries to every callback: for the volume's own table, the volume
  // (GlobalContextFor); other tables may ignore it.
  explicit SimDriver(const DOKAN_OPERATIONS& ops, uint64_t globalContext = 0);
  // Closes what is still open, with Cleanup and CloseFile.
  ~SimDriver();
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;

  // A create as the library sends it. When the answer opens a handle
  // (success, or a name collision for FILE_OPEN_IF, FILE_OVERWRITE_IF and
  // FILE_SUPERSEDE) *handle receives it, else 0.
  NTSTATUS Create(std::u16string_view path, const CreateArgs& args, Handle* handle);
  // Shorthands: a handle or 0.
  Handle Open(std::u16string_view path, uint32_t options = 0);
  Handle CreateFile(std::u16string_view path, uint32_t disposition = FILE_CREATE);
  Handle CreateDirectory(std::u16string_view path);

  void Cleanup(Handle h, bool deleteOnClose = false);
  void CloseFile(Handle h);
  // Cleanup then CloseFile.
  void Close(Handle h, bool deleteOnClose = false);

  NTSTATUS Read(Handle h, void* buffer, uint32_t length, int64_t offset, uint32_t* done,
                bool pagingIo = false);
  NTSTATUS Write(Handle h, const void* buffer, uint32_t length, int64_t offset, uint32_t* done,
                 bool pagingIo = false, bool writeToEndOfFile = false);
  NTSTATUS Flush(Handle h);
  NTSTATUS GetInfo(Handle h, BY_HANDLE_FILE_INFORMATION* info);
  NTSTATUS SetEndOfFile(Handle h, int64_t length);
  NTSTATUS SetAllocationSize(Handle h, int64_t length);
  NTSTATUS SetAttributes(Handle h, uint32_t attributes);
  NTSTATUS SetTimes(Handle h, const FILETIME* creation, const FILETIME* access,
                    const FILETIME* write);
  // A "set basic information" request: SetFileAttributes, then SetFileTime
  // with all three times, as the library sends it.
  NTSTATUS SetBasicInformation(Handle h, const BasicInformation& basic);
  NTSTATUS DeleteFile(Handle h);
  NTSTATUS DeleteDirectory(Handle h);
  // On success the handle, every other handle on the same item and every
  // handle below a renamed directory go by the new name, as the library
  // renames its open file objects.
  NTSTATUS Move(Handle h, std::u16string_view newPath, bool replaceIfExisting);
  NTSTATUS LockFile(Handle h, int64_t offset, int64_t length);
  NTSTATUS UnlockFile(Handle h, int64_t offset, int64_t length);
  NTSTATUS GetSecurity(Handle h);
  NTSTATUS SetSecurity(Handle h);

  // Listings run on a handle, as the library lists an open directory.
  NTSTATUS FindFiles(Handle h, std::vector<WIN32_FIND_DATAW>* entries);
  // Stops after `room` entries (the fill function then answers FALSE).
  NTSTATUS FindStreams(Handle h, std::vector<WIN32_FIND_STREAM_DATA>* entries,
                       size_t room = SIZE_MAX);

  NTSTATUS GetDiskFreeSpace(uint64_t* freeAvailable, uint64_t* total, uint64_t* totalFree);
  NTSTATUS GetVolumeInformation(WCHAR* name, uint32_t nameSize, uint32_t* serial,
                                uint32_t* maxComponent, uint32_t* flags, WCHAR* fsName,
                                uint32_t fsNameSize);
  NTSTATUS Mounted(std::u16string_view mountPoint);
  NTSTATUS Unmounted();

  // Ends the mount: the handles still open are ended (Cleanup, then
  // CloseFile), as the FUSE bridge does, or left without a word, as the
  // driver library does once its instance is closed; then Unmounted. No
  // handle is open afterwards.
  enum class OpenHandlesAtUnmount { kClosed, kLeftOpen };
  void Unmount(OpenHandlesAtUnmount handles);

  // Deletes as a client does: open, check, Cleanup with DeleteOnClose, close.
  NTSTATUS DeleteByName(std::u16string_view path, bool directory);

  bool IsOpen(Handle h) const { return client_->Find(static_cast<uint64_t>(h)) != nullptr; }
  DOKAN_FILE_INFO& Info(Handle h);
  const std::u16string& Path(Handle h);
  std::vector<Handle> OpenHandles() const;
  const DOKAN_OPERATIONS& Operations() const { return client_->Operations(); }
  IoClient& Client() { return *client_; }

 private:
  OpenHandle& Get(Handle h);

  std::unique_ptr<DOKAN_OPTIONS> options_;
  std::unique_ptr<IoClient> client_;
};

}  // namespace orbelune
