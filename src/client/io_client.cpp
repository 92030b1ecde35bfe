/*
 * Plays the driver's side towards a volume: requests become calls into its callback tables, made
 * through Guard or Quietly so that no exception escapes a callback. Open keeps a handle's record
 * in kept_ and files it by path in table_, while OpenShortLived fills a record the caller owns.
 * Either kind ends with Cleanup and then CloseFile, which Close runs in that order. Deletes and
 * moves update table_ so that lookups by path follow the namespace, and PathHandle wraps the
 * choice between borrowing an open handle and opening a short-lived one.
 */
#include "client/io_client.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/text.h"

namespace orbelune {

namespace {

// A callback's answer; nothing it throws goes further.
template <typename Call>
NTSTATUS Guard(Call&& call) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    // Caught ahead of the general case so that running out of memory keeps a status of its own.
    return STATUS_INSUFFICIENT_RESOURCES;
  } catch (...) {
    return STATUS_INTERNAL_ERROR;
  }
}

// The listing in progress: FindFiles' fill function carries no context of its
// own, and one listing runs at a time on a thread.
struct Listing {
  // Borrowed from the caller of FindFiles; it is used only while that call is running.
  const std::function<void(const WIN32_FIND_DATAW&)>* sink;
  bool failed = false;
};
thread_local Listing* tListing = nullptr;

// Answers 0 for an entry passed on and 1 after the sink threw. The exception stops here instead of
// unwinding through the volume's callback, and the flag carries the failure to FindFiles.
int ORBELUNE_API FillFind(WIN32_FIND_DATAW* entry, DOKAN_FILE_INFO*) {
  if (tListing == nullptr || entry == nullptr) return 0;
  try {
    (*tListing->sink)(*entry);
    return 0;
  } catch (...) {
    tListing->failed = true;
    return 1;
  }
}

// This callback does hand a context back, so the record travels as an argument and needs no
// thread-local pointer.
struct StreamListing {
  const std::function<bool(const WIN32_FIND_STREAM_DATA&)>* sink;
  bool failed = false;
};

// The answers run the other way from FillFind: 1 goes with an entry the sink accepted, 0 with a
// refusal or a throw. Only a throw sets the flag, so a sink that stops early does not make the
// listing fail.
BOOL ORBELUNE_API FillStream(WIN32_FIND_STREAM_DATA* entry, void* context) {
  auto* listing = static_cast<StreamListing*>(context);
  if (listing == nullptr || entry == nullptr) return 0;
  try {
    return (*listing->sink)(*entry) ? 1 : 0;
  } catch (...) {
    listing->failed = true;
    return 0;
  }
}

struct PosixListing {
  const std::function<void(const WIN32_FIND_DATAW&, const ORBELUNE_POSIX_ATTRIBUTES&)>* sink;
  bool failed = false;
};
// Kept apart from tListing because the two sinks take different arguments.
thread_local PosixListing* tPosixListing = nullptr;

int ORBELUNE_API FillFindPosix(WIN32_FIND_DATAW* entry, ORBELUNE_POSIX_ATTRIBUTES* attributes,
                               DOKAN_FILE_INFO*) {
  if (tPosixListing == nullptr || entry == nullptr || attributes == nullptr) return 0;
  try {
    (*tPosixListing->sink)(*entry, *attributes);
    return 0;
  } catch (...) {
    tPosixListing->failed = true;
    return 1;
  }
}

// For the callbacks without an answer.
template <typename Call>
void Quietly(Call&& call) noexcept {
  try {
    call();
  } catch (...) {
  }
}

}  // namespace

IoClient::IoClient(const DOKAN_OPERATIONS& ops, DOKAN_OPTIONS* options)
    : ops_(ops), options_(options) {}

void IoClient::SetPosixOperations(const ORBELUNE_POSIX_OPERATIONS* ops) {
  // Cleared first, so callbacks beyond the end of a shorter table stay null and count as absent.
  // With a Size of 40, only the first 40 bytes are filled; a longer table is cut at the size known
  // here.
  posix_ = ORBELUNE_POSIX_OPERATIONS{};
  if (ops != nullptr) {
    std::memcpy(&posix_, ops, std::min<size_t>(ops->Size, sizeof(posix_)));
  }
  // The copy brought the caller's Size along; from here on the field describes this structure.
  posix_.Size = sizeof(posix_);
  // True only with all six callbacks present. ReadFileTo, WriteFileFrom and MountFlagsChanged are
  // not required, since their methods check for them one by one.
  keepsPosix_ = ops != nullptr && posix_.GetPosixAttributes != nullptr &&
                posix_.SetPosixAttributes != nullptr && posix_.CreateSpecialItem != nullptr &&
                posix_.ReadSymbolicLink != nullptr && posix_.FindFilesPosix != nullptr &&
                posix_.DeleteFilePosix != nullptr;
}

IoClient::~IoClient() {
  // Reaches kept handles only; a short-lived record must be closed by whoever holds it.
  CloseAll();
}

DOKAN_FILE_INFO IoClient::NewInfo(uint32_t processId) const {
  DOKAN_FILE_INFO info{};
  info.DokanOptions = options_;
  info.ProcessId = processId;
  return info;
}

NTSTATUS IoClient::SendCreate(const CreateRequest& request, OpenHandle* h) {
  h->path.assign(request.path);
  // The record may have served an earlier handle, so its info and both flags start afresh; a
  // leftover cleanedUp would make Close skip the Cleanup callback.
  h->info = NewInfo(request.processId);
  h->cleanedUp = false;
  h->unlinked = false;
  if (ops_.ZwCreateFile == nullptr) return STATUS_NOT_IMPLEMENTED;
  DOKAN_IO_SECURITY_CONTEXT security{};
  return Guard([&] {
    return ops_.ZwCreateFile(h->path.c_str(), &security, request.access, request.attributes,
                             request.share, request.disposition, request.options, &h->info);
  });
}

NTSTATUS IoClient::Open(const CreateRequest& request, OpenHandle** handle) {
  *handle = nullptr;
  // Room is made first: once the volume has opened a handle, keeping it must
  // not fail.
  const uint64_t id = nextId_++;
  OpenHandle* h = nullptr;
  // A spare record only needs its key rewritten, which saves allocating the node and the
  // OpenHandle.
  if (spare_.empty()) {
    h = kept_.emplace(id, std::make_unique<OpenHandle>()).first->second.get();
  } else {
    KeptHandles::node_type record = std::move(spare_.back());
    spare_.pop_back();
    record.key() = id;
    h = kept_.insert(std::move(record)).position->second.get();
  }
  h->id = id;
  NTSTATUS status = SendCreate(request, h);
  // Status and disposition together decide whether a handle is open. When none is, the record is
  // given back without Cleanup or CloseFile, as the volume has nothing to end.
  if (!CreateOpensHandle(status, request.disposition)) {
    Forget(id);
    return status;
  }
  try {
    table_.File(h);
  } catch (...) {
    Close(h);  // the volume must see the end of every handle it opened
    throw;
  }
  *handle = h;
  return status;
}

NTSTATUS IoClient::OpenShortLived(const CreateRequest& request, OpenHandle* into, bool* opened) {
  // Id 0 marks a record that is in neither kept_ nor the table, so CloseFile stops after the
  // callback. The caller must close it whenever *opened comes back true.
  into->id = 0;
  NTSTATUS status = SendCreate(request, into);
  *opened = CreateOpensHandle(status, request.disposition);
  return status;
}

OpenHandle* IoClient::Find(uint64_t id) const {
  auto it = kept_.find(id);
  return it == kept_.end() ? nullptr : it->second.get();
}

// A snapshot that includes handles already cleaned up, since a record stays in kept_ until
// CloseFile or AbandonAll removes it.
std::vector<OpenHandle*> IoClient::OpenHandles() const {
  std::vector<OpenHandle*> open;
  open.reserve(kept_.size());
  for (const auto& entry : kept_) open.push_back(entry.second.get());
  return open;
}

void IoClient::Cleanup(OpenHandle& h, bool deleteOnClose) {
  // Set before the callback, which receives this record and has no other argument that tells it
  // about the delete.
  h.info.DeleteOnClose = deleteOnClose ? 1 : 0;
  h.cleanedUp = true;
  if (ops_.Cleanup != nullptr) {
    Quietly([&] { ops_.Cleanup(h.path.c_str(), &h.info); });
  }
  // Other handles filed at this path or below lose their way to the item too. A handle already
  // unlinked is skipped: its old path may by now name a newer item, whose handles must stay filed.
  // The flag is then set on h directly, because a short-lived handle is not in the table.
  if (deleteOnClose && !h.unlinked && h.path != u"\\") {
    table_.Unlinked(h.path);
    h.unlinked = true;
  }
}

void IoClient::CloseFile(OpenHandle* h) {
  if (ops_.CloseFile != nullptr) {
    Quietly([&] { ops_.CloseFile(h->path.c_str(), &h->info); });
  }
  if (h->id == 0) return;
  // The table holds a bare pointer, so the handle leaves it before Forget frees or recycles the
  // record. The caller must not use h after this.
  table_.Unfile(h);
  Forget(h->id);
}

void IoClient::Forget(uint64_t id) {
  KeptHandles::node_type record = kept_.extract(id);
  // Spares are kept only up to the reserved capacity, so this push never allocates; beyond it the
  // record is freed with its node.
  if (!record.empty() && spare_.size() < spare_.capacity()) spare_.push_back(std::move(record));
}

void IoClient::ReserveHandles(size_t count) {
  table_.Reserve(count);
  spare_.reserve(count);
  KeptHandles made;
  while (spare_.size() < count) {
    // Key 0 is a placeholder that Open replaces with the real id. Extracting the node at once
    // leaves the map empty for the next round.
    made.emplace(0, std::make_unique<OpenHandle>());
    spare_.push_back(made.extract(0));
  }
}

void IoClient::Close(OpenHandle* h, bool deleteOnClose) {
  // A handle already cleaned up gets no second Cleanup, and deleteOnClose then has no effect.
  if (!h->cleanedUp) Cleanup(*h, deleteOnClose);
  CloseFile(h);
}

// Each Close takes its record out of kept_, so starting again from begin() is what ends the loop.
// This relies on kept ids never being 0, for which CloseFile returns before Forget.
void IoClient::CloseAll() {
  while (!kept_.empty()) Close(kept_.begin()->second.get());
}

void IoClient::AbandonAll() {
  // The volume hears nothing of these handles: neither Cleanup nor CloseFile is called. They are
  // unfiled first because clear() frees the records the table points to.
  for (auto& entry : kept_) table_.Unfile(entry.second.get());
  kept_.clear();
}

NTSTATUS IoClient::Read(OpenHandle& h, void* buffer, uint32_t length, uint32_t* done,
                        int64_t offset) {
  // An absent callback is answered here without a call, and the other handle requests below do the
  // same.
  if (ops_.ReadFile == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard(
      [&] { return ops_.ReadFile(h.path.c_str(), buffer, length, done, offset, &h.info); });
}

NTSTATUS IoClient::Write(OpenHandle& h, const void* buffer, uint32_t length, uint32_t* done,
                         int64_t offset) {
  if (ops_.WriteFile == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard(
      [&] { return ops_.WriteFile(h.path.c_str(), buffer, length, done, offset, &h.info); });
}

NTSTATUS IoClient::ReadTo(OpenHandle& h, const ORBELUNE_BYTE_SINK& sink, uint32_t length,
                          uint32_t* done, int64_t offset) {
  // ReadFileTo belongs to the second table and is optional even when keepsPosix_ is true, so a
  // caller must be ready for this answer.
  if (posix_.ReadFileTo == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard(
      [&] { return posix_.ReadFileTo(h.path.c_str(), &sink, length, done, offset, &h.info); });
}

NTSTATUS IoClient::WriteFrom(OpenHandle& h, const ORBELUNE_BYTE_SOURCE& source, uint32_t length,
                             uint32_t* done, int64_t offset) {
  if (posix_.WriteFileFrom == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard(
      [&] { return posix_.WriteFileFrom(h.path.c_str(), &source, length, done, offset, &h.info); });
}

NTSTATUS IoClient::Flush(OpenHandle& h) {
  if (ops_.FlushFileBuffers == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return ops_.FlushFileBuffers(h.path.c_str(), &h.info); });
}

NTSTATUS IoClient::GetInfo(OpenHandle& h, BY_HANDLE_FILE_INFORMATION* info) {
  if (ops_.GetFileInformation == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return ops_.GetFileInformation(h.path.c_str(), info, &h.info); });
}

NTSTATUS IoClient::SetEndOfFile(OpenHandle& h, int64_t length) {
  if (ops_.SetEndOfFile == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return ops_.SetEndOfFile(h.path.c_str(), length, &h.info); });
}

NTSTATUS IoClient::SetAllocationSize(OpenHandle& h, int64_t length) {
  if (ops_.SetAllocationSize == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return ops_.SetAllocationSize(h.path.c_str(), length, &h.info); });
}

NTSTATUS IoClient::SetAttributes(OpenHandle& h, uint32_t attributes) {
  if (ops_.SetFileAttributes == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return ops_.SetFileAttributes(h.path.c_str(), attributes, &h.info); });
}

NTSTATUS IoClient::SetTimes(OpenHandle& h, const FILETIME* creation, const FILETIME* access,
                            const FILETIME* write) {
  if (ops_.SetFileTime == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return ops_.SetFileTime(h.path.c_str(), creation, access, write, &h.info); });
}

NTSTATUS IoClient::SetBasicInformation(OpenHandle& h, const BasicInformation& basic) {
  NTSTATUS status = SetAttributes(h, basic.attributes);
  // The two settings are separate callbacks: failed attributes leave the times alone, but failed
  // times do not undo the attributes.
  if (status != STATUS_SUCCESS) return status;
  // The casts keep the bits and treat no value specially: -1 goes on as 0xFFFFFFFFFFFFFFFF.
  const FILETIME creation = ToFileTime(static_cast<uint64_t>(basic.creationTime));
  const FILETIME access = ToFileTime(static_cast<uint64_t>(basic.lastAccessTime));
  const FILETIME write = ToFileTime(static_cast<uint64_t>(basic.lastWriteTime));
  return SetTimes(h, &creation, &access, &write);
}

NTSTATUS IoClient::DeleteFile(OpenHandle& h) {
  if (ops_.DeleteFile == nullptr) return STATUS_NOT_IMPLEMENTED;
  // The table is left as it is; handles at the path are unlinked when Cleanup runs with
  // deleteOnClose.
  return Guard([&] { return ops_.DeleteFile(h.path.c_str(), &h.info); });
}

NTSTATUS IoClient::DeleteDirectory(OpenHandle& h) {
  if (ops_.DeleteDirectory == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return ops_.DeleteDirectory(h.path.c_str(), &h.info); });
}

NTSTATUS IoClient::Move(OpenHandle& h, std::u16string_view newPath, bool replaceIfExisting) {
  if (ops_.MoveFile == nullptr) return STATUS_NOT_IMPLEMENTED;
  // A view need not end in a null character, which the callback's C string must.
  std::u16string target(newPath);
  NTSTATUS status = Guard([&] {
    return ops_.MoveFile(h.path.c_str(), target.c_str(), replaceIfExisting ? 1 : 0, &h.info);
  });
  if (status != STATUS_SUCCESS) return status;
  // A copy is needed, since Moved rewrites h.path while it still reads the old name.
  std::u16string from = h.path;
  // A different item that had the new name is gone now, with its handles'
  // way to it; a move that only changes letter case keeps the item.
  if (UpperAscii(from) != UpperAscii(target)) table_.Unlinked(target);
  // Must follow Unlinked: moving "\a" onto "\b" first drops the old handles of "\b", then files
  // those of "\a" there. In the other order the moved handles would be unlinked as well.
  table_.Moved(from, target);
  // A short-lived handle is ended under its new name, as Windows would.
  if (!h.Filed()) h.path = target;
  return status;
}

NTSTATUS IoClient::LockFile(OpenHandle& h, int64_t offset, int64_t length) {
  if (ops_.LockFile == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return ops_.LockFile(h.path.c_str(), offset, length, &h.info); });
}

NTSTATUS IoClient::UnlockFile(OpenHandle& h, int64_t offset, int64_t length) {
  if (ops_.UnlockFile == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return ops_.UnlockFile(h.path.c_str(), offset, length, &h.info); });
}

NTSTATUS IoClient::GetSecurity(OpenHandle& h, uint32_t* what, void* descriptor, uint32_t size,
                               uint32_t* needed) {
  if (ops_.GetFileSecurity == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] {
    return ops_.GetFileSecurity(h.path.c_str(), what, descriptor, size, needed, &h.info);
  });
}

NTSTATUS IoClient::SetSecurity(OpenHandle& h, uint32_t* what, void* descriptor, uint32_t size) {
  if (ops_.SetFileSecurity == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard(
      [&] { return ops_.SetFileSecurity(h.path.c_str(), what, descriptor, size, &h.info); });
}

NTSTATUS IoClient::FindFiles(OpenHandle& h,
                             const std::function<void(const WIN32_FIND_DATAW&)>& sink) {
  if (ops_.FindFiles == nullptr) return STATUS_NOT_IMPLEMENTED;
  Listing listing{&sink};
  // A sink may itself list another directory on this thread, so the outer listing is put back
  // afterwards. Guard lets no exception past, so the restoring line is reached even when the
  // callback throws.
  Listing* outer = tListing;
  tListing = &listing;
  NTSTATUS status = Guard([&] { return ops_.FindFiles(h.path.c_str(), FillFind, &h.info); });
  tListing = outer;
  // A volume can report success although the sink threw and entries were lost. Its own error, when
  // there is one, takes precedence.
  if (status == STATUS_SUCCESS && listing.failed) return STATUS_INSUFFICIENT_RESOURCES;
  return status;
}

NTSTATUS IoClient::FindStreams(OpenHandle& h,
                               const std::function<bool(const WIN32_FIND_STREAM_DATA&)>& sink) {
  if (ops_.FindStreams == nullptr) return STATUS_NOT_IMPLEMENTED;
  StreamListing listing{&sink};
  // The listing record sits on this stack, so the volume must not call FillStream after its
  // callback has returned.
  NTSTATUS status =
      Guard([&] { return ops_.FindStreams(h.path.c_str(), FillStream, &listing, &h.info); });
  if (status == STATUS_SUCCESS && listing.failed) return STATUS_INSUFFICIENT_RESOURCES;
  return status;
}

NTSTATUS IoClient::GetPosix(OpenHandle& h, ORBELUNE_POSIX_ATTRIBUTES* attributes) {
  if (posix_.GetPosixAttributes == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return posix_.GetPosixAttributes(h.path.c_str(), attributes, &h.info); });
}

NTSTATUS IoClient::SetPosix(OpenHandle& h, uint32_t which,
                            const ORBELUNE_POSIX_ATTRIBUTES& attributes) {
  if (posix_.SetPosixAttributes == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard(
      [&] { return posix_.SetPosixAttributes(h.path.c_str(), which, &attributes, &h.info); });
}

NTSTATUS IoClient::CreateSpecial(std::u16string_view path,
                                 const ORBELUNE_POSIX_ATTRIBUTES& attributes,
                                 std::string_view target, uint32_t processId) {
  if (posix_.CreateSpecialItem == nullptr) return STATUS_NOT_IMPLEMENTED;
  std::u16string name(path);
  // Creating a special item opens no handle, so the record lasts for this call and needs no
  // Cleanup or CloseFile.
  DOKAN_FILE_INFO info = NewInfo(processId);
  return Guard([&] {
    // The name is passed null-terminated, the target with its length, so the target view needs no
    // terminator.
    return posix_.CreateSpecialItem(name.c_str(), &attributes, target.data(),
                                    static_cast<uint32_t>(target.size()), &info);
  });
}

NTSTATUS IoClient::ReadSymbolicLink(OpenHandle& h, char* buffer, uint32_t length,
                                    uint32_t* targetLength) {
  if (posix_.ReadSymbolicLink == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] {
    return posix_.ReadSymbolicLink(h.path.c_str(), buffer, length, targetLength, &h.info);
  });
}

NTSTATUS IoClient::DeleteFilePosix(OpenHandle& h) {
  if (posix_.DeleteFilePosix == nullptr) return STATUS_NOT_IMPLEMENTED;
  return Guard([&] { return posix_.DeleteFilePosix(h.path.c_str(), &h.info); });
}

NTSTATUS IoClient::FindFilesPosix(
    OpenHandle& h,
    const std::function<void(const WIN32_FIND_DATAW&, const ORBELUNE_POSIX_ATTRIBUTES&)>& sink) {
  if (posix_.FindFilesPosix == nullptr) return STATUS_NOT_IMPLEMENTED;
  PosixListing listing{&sink};
  // Nested listings are handled as in FindFiles, with a pointer of their own.
  PosixListing* outer = tPosixListing;
  tPosixListing = &listing;
  NTSTATUS status =
      Guard([&] { return posix_.FindFilesPosix(h.path.c_str(), FillFindPosix, &h.info); });
  tPosixListing = outer;
  if (status == STATUS_SUCCESS && listing.failed) return STATUS_INSUFFICIENT_RESOURCES;
  return status;
}

NTSTATUS IoClient::GetDiskFreeSpace(uint64_t* freeAvailable, uint64_t* total, uint64_t* totalFree,
                                    uint32_t processId) {
  if (ops_.GetDiskFreeSpace == nullptr) return STATUS_NOT_IMPLEMENTED;
  // The question concerns the whole volume and not a handle, so a temporary record carries just
  // the options and the asking process.
  DOKAN_FILE_INFO info = NewInfo(processId);
  return Guard([&] { return ops_.GetDiskFreeSpace(freeAvailable, total, totalFree, &info); });
}

NTSTATUS IoClient::GetVolumeInformation(WCHAR* name, uint32_t nameSize, uint32_t* serial,
                                        uint32_t* maxComponent, uint32_t* flags, WCHAR* fsName,
                                        uint32_t fsNameSize, uint32_t processId) {
  if (ops_.GetVolumeInformation == nullptr) return STATUS_NOT_IMPLEMENTED;
  DOKAN_FILE_INFO info = NewInfo(processId);
  return Guard([&] {
    return ops_.GetVolumeInformation(name, nameSize, serial, maxComponent, flags, fsName,
                                     fsNameSize, &info);
  });
}

// A volume without these two has nothing to do at mount and unmount.
NTSTATUS IoClient::Mounted(std::u16string_view mountPoint) {
  if (ops_.Mounted == nullptr) return STATUS_SUCCESS;
  // Process id 0 is used because no process's request stands behind a mount notice.
  DOKAN_FILE_INFO info = NewInfo(0);
  std::u16string point(mountPoint);
  return Guard([&] { return ops_.Mounted(point.c_str(), &info); });
}

NTSTATUS IoClient::Unmounted() {
  if (ops_.Unmounted == nullptr) return STATUS_SUCCESS;
  DOKAN_FILE_INFO info = NewInfo(0);
  return Guard([&] { return ops_.Unmounted(&info); });
}

NTSTATUS IoClient::MountFlagsChanged(uint32_t flags) {
  // The callback is an optional notice, so its absence counts as success, unlike a missing request
  // callback.
  if (posix_.MountFlagsChanged == nullptr) return STATUS_SUCCESS;
  DOKAN_FILE_INFO info = NewInfo(0);
  return Guard([&] { return posix_.MountFlagsChanged(flags, &info); });
}

PathHandle::PathHandle(IoClient& client, const CreateRequest& request, bool reuseOpen)
    : client_(client) {
  // An open handle matching the path apart from letter case is borrowed as it is, and the
  // request's access, share and disposition go unused. mustEnd_ is not set, so Close leaves it
  // open for its owner.
  if (reuseOpen) handle_ = client.Handles().Find(request.path);
  if (handle_ != nullptr) return;
  bool opened = false;
  status_ = client.OpenShortLived(request, &own_, &opened);
  // With nothing opened, handle_ stays null and status_ holds the reason.
  if (!opened) return;
  handle_ = &own_;
  mustEnd_ = true;
}

PathHandle::~PathHandle() {
  Close();
}

void PathHandle::Close(bool deleteOnClose) {
  if (!mustEnd_) return;
  // Cleared before closing, so the destructor after an explicit Close does nothing more. For a
  // borrowed handle the method has already returned, and deleteOnClose is ignored.
  mustEnd_ = false;
  client_.Close(&own_, deleteOnClose);
}

}  // namespace orbelune
