#include "platform/sim/sim_driver.h"

#include <cassert>
#include <cstdlib>

namespace orbelune {

namespace {

// The find-data fill function has no context argument of its own; the
// listing in progress is reached through this, one test thread at a time.
thread_local std::vector<WIN32_FIND_DATAW>* g_findEntries = nullptr;

int ORBELUNE_API FillFind(WIN32_FIND_DATAW* entry, DOKAN_FILE_INFO*) {
  if (g_findEntries != nullptr) g_findEntries->push_back(*entry);
  return 0;
}

struct StreamSink {
  std::vector<WIN32_FIND_STREAM_DATA>* entries;
  size_t room;
};

BOOL ORBELUNE_API FillStream(WIN32_FIND_STREAM_DATA* entry, void* context) {
  auto* sink = static_cast<StreamSink*>(context);
  if (sink->entries->size() >= sink->room) return 0;
  sink->entries->push_back(*entry);
  return 1;
}

bool OpensHandle(NTSTATUS status, uint32_t disposition) {
  if (status == STATUS_SUCCESS) return true;
  return status == STATUS_OBJECT_NAME_COLLISION &&
         (disposition == FILE_OPEN_IF || disposition == FILE_OVERWRITE_IF ||
          disposition == FILE_SUPERSEDE);
}

}  // namespace

SimDriver::SimDriver(const DOKAN_OPERATIONS& ops)
    : ops_(ops), options_(std::make_unique<DOKAN_OPTIONS>()) {
  options_->Version = 231;
  options_->SingleThread = 1;
  options_->GlobalContext = 1;
}

SimDriver::~SimDriver() {
  for (Handle h : OpenHandles()) Close(h);
}

DOKAN_FILE_INFO SimDriver::NewInfo() {
  DOKAN_FILE_INFO info{};
  info.DokanOptions = options_.get();
  info.ProcessId = 4242;
  return info;
}

SimDriver::OpenFile& SimDriver::Get(Handle h) {
  auto it = handles_.find(h);
  if (it == handles_.end()) {
    assert(false && "not an open handle");
    std::abort();
  }
  return *it->second;
}

DOKAN_FILE_INFO& SimDriver::Info(Handle h) {
  return Get(h).info;
}
const std::u16string& SimDriver::Path(Handle h) {
  return Get(h).path;
}

std::vector<SimDriver::Handle> SimDriver::OpenHandles() const {
  std::vector<Handle> open;
  for (const auto& entry : handles_) open.push_back(entry.first);
  return open;
}

NTSTATUS SimDriver::Create(std::u16string_view path, const CreateArgs& args, Handle* handle) {
  auto file = std::make_unique<OpenFile>();
  file->path.assign(path);
  file->info = NewInfo();
  DOKAN_IO_SECURITY_CONTEXT security{};
  NTSTATUS status = ops_.ZwCreateFile(file->path.c_str(), &security, args.access, args.attributes,
                                      0, args.disposition, args.options, &file->info);
  Handle h = 0;
  if (OpensHandle(status, args.disposition)) {
    h = next_++;
    handles_.emplace(h, std::move(file));
  }
  if (handle != nullptr) *handle = h;
  return status;
}

SimDriver::Handle SimDriver::Open(std::u16string_view path, uint32_t options) {
  Handle h = 0;
  Create(path, CreateArgs{FILE_OPEN, options, 0, 0}, &h);
  return h;
}

SimDriver::Handle SimDriver::CreateFile(std::u16string_view path, uint32_t disposition) {
  Handle h = 0;
  Create(path, CreateArgs{disposition, FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, 0}, &h);
  return h;
}

SimDriver::Handle SimDriver::CreateDirectory(std::u16string_view path) {
  Handle h = 0;
  Create(path, CreateArgs{FILE_CREATE, FILE_DIRECTORY_FILE, 0, 0}, &h);
  return h;
}

void SimDriver::Cleanup(Handle h, bool deleteOnClose) {
  OpenFile& file = Get(h);
  file.info.DeleteOnClose = deleteOnClose ? 1 : 0;
  file.cleanedUp = true;
  ops_.Cleanup(file.path.c_str(), &file.info);
}

void SimDriver::CloseFile(Handle h) {
  OpenFile& file = Get(h);
  ops_.CloseFile(file.path.c_str(), &file.info);
  handles_.erase(h);
}

void SimDriver::Close(Handle h, bool deleteOnClose) {
  if (!Get(h).cleanedUp) Cleanup(h, deleteOnClose);
  CloseFile(h);
}

NTSTATUS SimDriver::Read(Handle h, void* buffer, uint32_t length, int64_t offset, uint32_t* done,
                         bool pagingIo) {
  OpenFile& file = Get(h);
  file.info.PagingIo = pagingIo ? 1 : 0;
  NTSTATUS status = ops_.ReadFile(file.path.c_str(), buffer, length, done, offset, &file.info);
  file.info.PagingIo = 0;
  return status;
}

NTSTATUS SimDriver::Write(Handle h, const void* buffer, uint32_t length, int64_t offset,
                          uint32_t* done, bool pagingIo, bool writeToEndOfFile) {
  OpenFile& file = Get(h);
  file.info.PagingIo = pagingIo ? 1 : 0;
  file.info.WriteToEndOfFile = writeToEndOfFile ? 1 : 0;
  NTSTATUS status = ops_.WriteFile(file.path.c_str(), buffer, length, done, offset, &file.info);
  file.info.PagingIo = 0;
  file.info.WriteToEndOfFile = 0;
  return status;
}

NTSTATUS SimDriver::Flush(Handle h) {
  OpenFile& file = Get(h);
  return ops_.FlushFileBuffers(file.path.c_str(), &file.info);
}

NTSTATUS SimDriver::GetInfo(Handle h, BY_HANDLE_FILE_INFORMATION* info) {
  OpenFile& file = Get(h);
  return ops_.GetFileInformation(file.path.c_str(), info, &file.info);
}

NTSTATUS SimDriver::SetEndOfFile(Handle h, int64_t length) {
  OpenFile& file = Get(h);
  return ops_.SetEndOfFile(file.path.c_str(), length, &file.info);
}

NTSTATUS SimDriver::SetAllocationSize(Handle h, int64_t length) {
  OpenFile& file = Get(h);
  return ops_.SetAllocationSize(file.path.c_str(), length, &file.info);
}

NTSTATUS SimDriver::SetAttributes(Handle h, uint32_t attributes) {
  OpenFile& file = Get(h);
  return ops_.SetFileAttributes(file.path.c_str(), attributes, &file.info);
}

NTSTATUS SimDriver::SetTimes(Handle h, const FILETIME* creation, const FILETIME* access,
                             const FILETIME* write) {
  OpenFile& file = Get(h);
  return ops_.SetFileTime(file.path.c_str(), creation, access, write, &file.info);
}

NTSTATUS SimDriver::DeleteFile(Handle h) {
  OpenFile& file = Get(h);
  return ops_.DeleteFile(file.path.c_str(), &file.info);
}

NTSTATUS SimDriver::DeleteDirectory(Handle h) {
  OpenFile& file = Get(h);
  return ops_.DeleteDirectory(file.path.c_str(), &file.info);
}

NTSTATUS SimDriver::Move(Handle h, std::u16string_view newPath, bool replaceIfExisting) {
  OpenFile& file = Get(h);
  std::u16string target(newPath);
  NTSTATUS status =
      ops_.MoveFile(file.path.c_str(), target.c_str(), replaceIfExisting ? 1 : 0, &file.info);
  if (status == STATUS_SUCCESS) {
    const uint64_t context = file.info.Context;
    for (auto& entry : handles_) {
      OpenFile& other = *entry.second;
      if (&other == &file || (context != 0 && other.info.Context == context)) other.path = target;
    }
  }
  return status;
}

NTSTATUS SimDriver::LockFile(Handle h, int64_t offset, int64_t length) {
  OpenFile& file = Get(h);
  return ops_.LockFile(file.path.c_str(), offset, length, &file.info);
}

NTSTATUS SimDriver::UnlockFile(Handle h, int64_t offset, int64_t length) {
  OpenFile& file = Get(h);
  return ops_.UnlockFile(file.path.c_str(), offset, length, &file.info);
}

NTSTATUS SimDriver::GetSecurity(Handle h) {
  OpenFile& file = Get(h);
  uint32_t what = 0, needed = 0;
  char descriptor[64] = {};
  return ops_.GetFileSecurity(file.path.c_str(), &what, descriptor, sizeof descriptor, &needed,
                              &file.info);
}

NTSTATUS SimDriver::SetSecurity(Handle h) {
  OpenFile& file = Get(h);
  uint32_t what = 0;
  char descriptor[64] = {};
  return ops_.SetFileSecurity(file.path.c_str(), &what, descriptor, sizeof descriptor, &file.info);
}

NTSTATUS SimDriver::FindFiles(Handle h, std::vector<WIN32_FIND_DATAW>* entries) {
  OpenFile& file = Get(h);
  g_findEntries = entries;
  NTSTATUS status = ops_.FindFiles(file.path.c_str(), FillFind, &file.info);
  g_findEntries = nullptr;
  return status;
}

NTSTATUS SimDriver::FindStreams(Handle h, std::vector<WIN32_FIND_STREAM_DATA>* entries,
                                size_t room) {
  OpenFile& file = Get(h);
  StreamSink sink{entries, room};
  return ops_.FindStreams(file.path.c_str(), FillStream, &sink, &file.info);
}

NTSTATUS SimDriver::GetDiskFreeSpace(uint64_t* freeAvailable, uint64_t* total,
                                     uint64_t* totalFree) {
  DOKAN_FILE_INFO info = NewInfo();
  return ops_.GetDiskFreeSpace(freeAvailable, total, totalFree, &info);
}

NTSTATUS SimDriver::GetVolumeInformation(WCHAR* name, uint32_t nameSize, uint32_t* serial,
                                         uint32_t* maxComponent, uint32_t* flags, WCHAR* fsName,
                                         uint32_t fsNameSize) {
  DOKAN_FILE_INFO info = NewInfo();
  return ops_.GetVolumeInformation(name, nameSize, serial, maxComponent, flags, fsName, fsNameSize,
                                   &info);
}

NTSTATUS SimDriver::Mounted(std::u16string_view mountPoint) {
  DOKAN_FILE_INFO info = NewInfo();
  std::u16string point(mountPoint);
  return ops_.Mounted(point.c_str(), &info);
}

NTSTATUS SimDriver::Unmounted() {
  DOKAN_FILE_INFO info = NewInfo();
  return ops_.Unmounted(&info);
}

NTSTATUS SimDriver::DeleteByName(std::u16string_view path, bool directory) {
  Handle h = 0;
  const uint32_t options = directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
  NTSTATUS status = Create(path, CreateArgs{FILE_OPEN, options, 0, 0}, &h);
  if (h == 0) return status;
  status = directory ? DeleteDirectory(h) : DeleteFile(h);
  Close(h, status == STATUS_SUCCESS);
  return status;
}

}  // namespace orbelune
