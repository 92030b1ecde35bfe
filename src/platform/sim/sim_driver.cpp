/*
 * Turns test calls on small integer handles into requests to one IoClient, which runs the callback
 * table. A create fills in a CreateRequest and hands back the id of the OpenHandle it yielded;
 * later operations on that handle look the id up again through Get and pass the record on. The
 * open handles live in the client, and its statuses, failures included, go back to the test
 * unchanged.
 */
#include "platform/sim/sim_driver.h"

#include <cassert>
#include <cstdlib>

namespace orbelune {

namespace {

// The process every request of a test comes from.
constexpr uint32_t kTestProcess = 4242;

// A test asks for no sharing rules; the volume tests none.
constexpr uint32_t kNoShareMode = 0;

}  // namespace

// The client is given a raw pointer to the option record, so the record sits on the heap at a
// fixed address and is filled in first. options_ is also declared before client_, so it outlives
// the client on destruction.
SimDriver::SimDriver(const DOKAN_OPERATIONS& ops, uint64_t globalContext)
    : options_(std::make_unique<DOKAN_OPTIONS>()) {
  options_->Version = 231;
  options_->SingleThread = 1;
  options_->GlobalContext = globalContext;
  client_ = std::make_unique<IoClient>(ops, options_.get());
}

SimDriver::~SimDriver() {
  client_.reset();  // ends what is still open, oldest first
}

// A handle the client does not know is a mistake in the test, so it ends the process instead of
// giving a status. The sign is checked before the cast because a negative int would become a huge
// id: -1 turns into 2^64 - 1.
OpenHandle& SimDriver::Get(Handle h) {
  OpenHandle* handle = h > 0 ? client_->Find(static_cast<uint64_t>(h)) : nullptr;
  if (handle == nullptr) {
    // With NDEBUG the assert vanishes, and abort then keeps the null pointer from being
    // dereferenced below.
    assert(false && "not an open handle");
    std::abort();
  }
  return *handle;
}

DOKAN_FILE_INFO& SimDriver::Info(Handle h) {
  return Get(h).info;
}
const std::u16string& SimDriver::Path(Handle h) {
  return Get(h).path;
}

std::vector<SimDriver::Handle> SimDriver::OpenHandles() const {
  std::vector<Handle> open;
  for (OpenHandle* h : client_->OpenHandles()) open.push_back(static_cast<Handle>(h->id));
  return open;
}

NTSTATUS SimDriver::Create(std::u16string_view path, const CreateArgs& args, Handle* handle) {
  CreateRequest request;
  request.path = path;
  request.disposition = args.disposition;
  request.options = args.options;
  request.attributes = args.attributes;
  request.access = args.access;
  request.share = kNoShareMode;
  request.processId = kTestProcess;
  OpenHandle* opened = nullptr;
  NTSTATUS status = client_->Open(request, &opened);
  // Set from the opened record, not from the status, since a name collision can come with a usable
  // handle. With a null `handle` an opened file still stays open, and OpenHandles can find its id.
  if (handle != nullptr) *handle = opened != nullptr ? static_cast<Handle>(opened->id) : 0;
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
  client_->Cleanup(Get(h), deleteOnClose);
}

void SimDriver::CloseFile(Handle h) {
  client_->CloseFile(&Get(h));
}

void SimDriver::Close(Handle h, bool deleteOnClose) {
  client_->Close(&Get(h), deleteOnClose);
}

NTSTATUS SimDriver::Read(Handle h, void* buffer, uint32_t length, int64_t offset, uint32_t* done,
                         bool pagingIo) {
  OpenHandle& file = Get(h);
  // PagingIo sits in the handle's own info, which outlives the request, so it is set for this one
  // read and cleared whatever the status. Left at 1, it would still be set during a following
  // Flush.
  file.info.PagingIo = pagingIo ? 1 : 0;
  NTSTATUS status = client_->Read(file, buffer, length, done, offset);
  file.info.PagingIo = 0;
  return status;
}

NTSTATUS SimDriver::Write(Handle h, const void* buffer, uint32_t length, int64_t offset,
                          uint32_t* done, bool pagingIo, bool writeToEndOfFile) {
  OpenHandle& file = Get(h);
  file.info.PagingIo = pagingIo ? 1 : 0;
  file.info.WriteToEndOfFile = writeToEndOfFile ? 1 : 0;
  NTSTATUS status = client_->Write(file, buffer, length, done, offset);
  file.info.PagingIo = 0;
  file.info.WriteToEndOfFile = 0;
  return status;
}

NTSTATUS SimDriver::Flush(Handle h) {
  return client_->Flush(Get(h));
}

NTSTATUS SimDriver::GetInfo(Handle h, BY_HANDLE_FILE_INFORMATION* info) {
  return client_->GetInfo(Get(h), info);
}

NTSTATUS SimDriver::SetEndOfFile(Handle h, int64_t length) {
  return client_->SetEndOfFile(Get(h), length);
}

NTSTATUS SimDriver::SetAllocationSize(Handle h, int64_t length) {
  return client_->SetAllocationSize(Get(h), length);
}

NTSTATUS SimDriver::SetAttributes(Handle h, uint32_t attributes) {
  return client_->SetAttributes(Get(h), attributes);
}

NTSTATUS SimDriver::SetTimes(Handle h, const FILETIME* creation, const FILETIME* access,
                             const FILETIME* write) {
  return client_->SetTimes(Get(h), creation, access, write);
}

NTSTATUS SimDriver::SetBasicInformation(Handle h, const BasicInformation& basic) {
  return client_->SetBasicInformation(Get(h), basic);
}

NTSTATUS SimDriver::DeleteFile(Handle h) {
  return client_->DeleteFile(Get(h));
}

NTSTATUS SimDriver::DeleteDirectory(Handle h) {
  return client_->DeleteDirectory(Get(h));
}

NTSTATUS SimDriver::Move(Handle h, std::u16string_view newPath, bool replaceIfExisting) {
  return client_->Move(Get(h), newPath, replaceIfExisting);
}

NTSTATUS SimDriver::LockFile(Handle h, int64_t offset, int64_t length) {
  return client_->LockFile(Get(h), offset, length);
}

NTSTATUS SimDriver::UnlockFile(Handle h, int64_t offset, int64_t length) {
  return client_->UnlockFile(Get(h), offset, length);
}

NTSTATUS SimDriver::GetSecurity(Handle h) {
  // Only the status reaches the test: `what` is 0, so no part of the descriptor is named, and the
  // buffer and `needed` are dropped on return.
  uint32_t what = 0, needed = 0;
  char descriptor[64] = {};
  return client_->GetSecurity(Get(h), &what, descriptor, sizeof descriptor, &needed);
}

NTSTATUS SimDriver::SetSecurity(Handle h) {
  uint32_t what = 0;
  char descriptor[64] = {};
  return client_->SetSecurity(Get(h), &what, descriptor, sizeof descriptor);
}

NTSTATUS SimDriver::FindFiles(Handle h, std::vector<WIN32_FIND_DATAW>* entries) {
  return client_->FindFiles(
      Get(h), [entries](const WIN32_FIND_DATAW& entry) { entries->push_back(entry); });
}

NTSTATUS SimDriver::FindStreams(Handle h, std::vector<WIN32_FIND_STREAM_DATA>* entries,
                                size_t room) {
  return client_->FindStreams(Get(h), [&](const WIN32_FIND_STREAM_DATA& entry) {
    // The limit is on the vector's whole size, earlier entries included: with room 3 and 2 entries
    // already there, one stream is added and the next gets false.
    if (entries->size() >= room) return false;
    entries->push_back(entry);
    return true;
  });
}

NTSTATUS SimDriver::GetDiskFreeSpace(uint64_t* freeAvailable, uint64_t* total,
                                     uint64_t* totalFree) {
  return client_->GetDiskFreeSpace(freeAvailable, total, totalFree, kTestProcess);
}

NTSTATUS SimDriver::GetVolumeInformation(WCHAR* name, uint32_t nameSize, uint32_t* serial,
                                         uint32_t* maxComponent, uint32_t* flags, WCHAR* fsName,
                                         uint32_t fsNameSize) {
  return client_->GetVolumeInformation(name, nameSize, serial, maxComponent, flags, fsName,
                                       fsNameSize, kTestProcess);
}

NTSTATUS SimDriver::Mounted(std::u16string_view mountPoint) {
  return client_->Mounted(mountPoint);
}

NTSTATUS SimDriver::Unmounted() {
  return client_->Unmounted();
}

void SimDriver::Unmount(OpenHandlesAtUnmount handles) {
  if (handles == OpenHandlesAtUnmount::kClosed) {
    client_->CloseAll();
  } else {
    client_->AbandonAll();
  }
  // Comes after the handles are dealt with in both branches, so the callbacks that CloseAll causes
  // run before the volume hears of the unmount.
  client_->Unmounted();
}

NTSTATUS SimDriver::DeleteByName(std::u16string_view path, bool directory) {
  CreateRequest request;
  request.path = path;
  request.options = directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
  request.share = kNoShareMode;
  request.processId = kTestProcess;
  PathHandle h(*client_, request, /*reuseOpen=*/false);
  if (!h) return h.status();
  // This call only checks whether the item may go; the removal itself is requested by
  // deleteOnClose below. A refusal therefore closes the handle with false and is the status the
  // caller gets.
  NTSTATUS status = directory ? client_->DeleteDirectory(*h) : client_->DeleteFile(*h);
  h.Close(/*deleteOnClose=*/status == STATUS_SUCCESS);
  return status;
}

}  // namespace orbelune
