/*
 * Turns drive requests into calls on an in-process driver and maps the NTSTATUS that comes back to
 * an Answer. Requests on a handle go straight to the driver. Most requests by path open a handle
 * with OpenForRequest, do one thing with it and close it again, while deletion goes by name. The
 * rig's clock is shared state: every request moves it through Tick before the driver does the
 * work.
 */
#include "behaviour/embedded_client.h"

#include <algorithm>

#include "adapter/adapter_rig.h"
#include "core/filetime.h"

namespace orbelune::behaviour {

namespace {

// FILETIME counts 100 ns steps from 1601 and Ticks counts the same steps from 1970, so only the
// origin shifts. A time before 1970 comes out negative.
Ticks TicksOf(const FILETIME& ft) {
  return static_cast<Ticks>(FromFileTime(ft) - kFileTimeUnixEpoch);
}
FILETIME FileTimeOf(Ticks t) {
  return ToFileTime(static_cast<uint64_t>(t) + kFileTimeUnixEpoch);
}

ItemInfo InfoOf(const BY_HANDLE_FILE_INFORMATION& bi) {
  ItemInfo info;
  info.directory = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A high half of 1 and a low half of 5 make 4294967301. The cast must come before the shift, as
  // a 32-bit value can't be shifted by 32.
  info.size = (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  info.readOnly = (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  info.accessTime = TicksOf(bi.ftLastAccessTime);
  info.writeTime = TicksOf(bi.ftLastWriteTime);
  info.creationTime = TicksOf(bi.ftCreationTime);
  return info;
}

// FILE_OPEN and FILE_OVERWRITE need an existing file, FILE_CREATE needs a free name, and the two
// _IF forms accept either case.
uint32_t DispositionOf(OpenMode mode) {
  switch (mode) {
    case OpenMode::kExisting:
      return FILE_OPEN;
    case OpenMode::kNew:
      return FILE_CREATE;
    case OpenMode::kAlways:
      return FILE_OPEN_IF;
    case OpenMode::kTruncateExisting:
      return FILE_OVERWRITE;
    case OpenMode::kReplace:
      return FILE_OVERWRITE_IF;
  }
  return FILE_OPEN;
}

}  // namespace

// Fewer than 4 chunks count as 4, so the rig is given at least 1: 2 gives 1, and 10 gives 7.
EmbeddedClient::EmbeddedClient(int chunks)
    : rig_(std::make_unique<test::VolumeRig>(std::max(chunks, 4) - 3)) {}

// The rig checks the whole tree and the store's accounting as it goes.
EmbeddedClient::~EmbeddedClient() = default;

std::u16string EmbeddedClient::VolumePath(const std::u16string& path) const {
  return u"\\" + FromRoot(path, u'\\');
}

void EmbeddedClient::Tick() {
  rig_->os.FileTime += 10000;  // 1 ms
}

// Success is judged by the handle, not the status. FILE_OPEN creates nothing, and options of 0
// accept a file or a directory. After Ok the caller owns the handle and must close it on every
// path; callers use the driver's Close, which doesn't tick the clock again.
Answer EmbeddedClient::OpenForRequest(const std::u16string& path, uint32_t options, Handle* h) {
  Tick();
  *h = 0;
  NTSTATUS status = rig_->driver->Create(VolumePath(path), {FILE_OPEN, options, 0, 0}, h);
  return *h != 0 ? Ok() : AnswerFromStatus(static_cast<uint32_t>(status));
}

Answer EmbeddedClient::Open(const std::u16string& path, OpenMode mode, Handle* h) {
  Tick();
  *h = 0;
  SimDriver::CreateArgs args{DispositionOf(mode), FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL,
                             0};
  NTSTATUS status = rig_->driver->Create(VolumePath(path), args, h);
  // A name collision that opened a handle is how an existing file is
  // reported for these dispositions: the caller has its handle.
  return *h != 0 ? Ok() : AnswerFromStatus(static_cast<uint32_t>(status));
}

Answer EmbeddedClient::Close(Handle h) {
  Tick();
  rig_->driver->Close(h);
  return Ok();
}

Answer EmbeddedClient::Read(Handle h, uint64_t offset, size_t length, Bytes* out) {
  Tick();
  return ReadInPieces(offset, length, out, [&](uint64_t at, uint8_t* into, size_t n, size_t* done) {
    uint32_t got = 0;
    NTSTATUS status =
        rig_->driver->Read(h, into, static_cast<uint32_t>(n), static_cast<int64_t>(at), &got);
    *done = got;
    // Reading at or past the end is no failure: the caller learns of it from the count in done.
    return status == STATUS_END_OF_FILE ? Ok() : AnswerFromStatus(static_cast<uint32_t>(status));
  });
}

Answer EmbeddedClient::Write(Handle h, uint64_t offset, const Bytes& data) {
  Tick();
  // The clock moves once for the whole request, not for each piece.
  return WriteInPieces(offset, data, [&](uint64_t at, const uint8_t* from, size_t n, size_t* done) {
    uint32_t put = 0;
    NTSTATUS status =
        rig_->driver->Write(h, from, static_cast<uint32_t>(n), static_cast<int64_t>(at), &put);
    *done = put;
    return AnswerFromStatus(static_cast<uint32_t>(status));
  });
}

Answer EmbeddedClient::Append(Handle h, const Bytes& data) {
  Tick();
  uint32_t done = 0;
  // The offset of 0 is no position here: the flag asks the driver to write at the end of the file.
  NTSTATUS status = rig_->driver->Write(h, data.data(), static_cast<uint32_t>(data.size()), 0,
                                        &done, false, /*writeToEndOfFile=*/true);
  return AnswerFromStatus(static_cast<uint32_t>(status));
}

Answer EmbeddedClient::Resize(Handle h, uint64_t size) {
  Tick();
  return AnswerFromStatus(
      static_cast<uint32_t>(rig_->driver->SetEndOfFile(h, static_cast<int64_t>(size))));
}

Answer EmbeddedClient::Info(Handle h, ItemInfo* out) {
  Tick();
  BY_HANDLE_FILE_INFORMATION bi{};
  NTSTATUS status = rig_->driver->GetInfo(h, &bi);
  // On failure *out keeps what it held before.
  if (status == STATUS_SUCCESS) *out = InfoOf(bi);
  return AnswerFromStatus(static_cast<uint32_t>(status));
}

Answer EmbeddedClient::Stat(const std::u16string& path, ItemInfo* out) {
  Handle h = 0;
  if (Answer a = OpenForRequest(path, 0, &h); !a.ok()) return a;
  Answer a = Info(h, out);
  rig_->driver->Close(h);
  return a;
}

Answer EmbeddedClient::Truncate(const std::u16string& path, uint64_t size) {
  Handle h = 0;
  // The option makes the open itself refuse a directory, before any resize is tried.
  if (Answer a = OpenForRequest(path, FILE_NON_DIRECTORY_FILE, &h); !a.ok()) return a;
  Answer a = Resize(h, size);
  rig_->driver->Close(h);
  return a;
}

Answer EmbeddedClient::MakeDirectory(const std::u16string& path) {
  Tick();
  Handle h = 0;
  NTSTATUS status = rig_->driver->Create(
      VolumePath(path), {FILE_CREATE, FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, 0}, &h);
  // A successful create also opens the new directory, so the handle is closed at once. The answer
  // comes from the status, unlike in Open, so a name collision is still reported.
  if (h != 0) rig_->driver->Close(h);
  return AnswerFromStatus(static_cast<uint32_t>(status));
}

Answer EmbeddedClient::RemoveDirectory(const std::u16string& path) {
  Tick();
  return AnswerFromStatus(
      static_cast<uint32_t>(rig_->driver->DeleteByName(VolumePath(path), true)));
}

Answer EmbeddedClient::DeleteFile(const std::u16string& path) {
  Tick();
  return AnswerFromStatus(
      static_cast<uint32_t>(rig_->driver->DeleteByName(VolumePath(path), false)));
}

Answer EmbeddedClient::Rename(const std::u16string& from, const std::u16string& to, bool replace) {
  Handle h = 0;
  if (Answer a = OpenForRequest(from, 0, &h); !a.ok()) return a;
  // The handle is closed whether or not the move succeeds, and the status kept here is the answer.
  NTSTATUS status = rig_->driver->Move(h, VolumePath(to), replace);
  rig_->driver->Close(h);
  return AnswerFromStatus(static_cast<uint32_t>(status));
}

Answer EmbeddedClient::List(const std::u16string& path, std::vector<Entry>* out) {
  out->clear();
  Handle h = 0;
  if (Answer a = OpenForRequest(path, FILE_DIRECTORY_FILE, &h); !a.ok()) return a;
  std::vector<WIN32_FIND_DATAW> found;
  NTSTATUS status = rig_->driver->FindFiles(h, &found);
  rig_->driver->Close(h);
  for (const WIN32_FIND_DATAW& e : found) {
    // A name may fill the whole array with no terminator, so the scan is bounded by kMaxPath as
    // well.
    size_t n = 0;
    while (n < kMaxPath && e.cFileName[n] != 0) ++n;
    out->push_back(Entry{std::u16string(e.cFileName, n),
                         (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                         (static_cast<uint64_t>(e.nFileSizeHigh) << 32) | e.nFileSizeLow});
  }
  return AnswerFromStatus(static_cast<uint32_t>(status));
}

Answer EmbeddedClient::SetTimes(const std::u16string& path, std::optional<Ticks> access,
                                std::optional<Ticks> write) {
  Handle h = 0;
  if (Answer a = OpenForRequest(path, 0, &h); !a.ok()) return a;
  // Windows sends a change of times as the driver library's pair of calls,
  // with 0 for every time and the attributes it leaves alone.
  BasicInformation basic;
  // An absent time leaves the field at its default, which the driver takes as "no change".
  if (access) basic.lastAccessTime = static_cast<int64_t>(FromFileTime(FileTimeOf(*access)));
  if (write) basic.lastWriteTime = static_cast<int64_t>(FromFileTime(FileTimeOf(*write)));
  NTSTATUS status = rig_->driver->SetBasicInformation(h, basic);
  rig_->driver->Close(h);
  return AnswerFromStatus(static_cast<uint32_t>(status));
}

// As Windows sets one attribute: the others are read and passed back, no
// attribute at all is said as "normal", and the request carries 0 for every
// time.
Answer EmbeddedClient::SetReadOnly(const std::u16string& path, bool readOnly) {
  Handle h = 0;
  if (Answer a = OpenForRequest(path, 0, &h); !a.ok()) return a;
  BY_HANDLE_FILE_INFORMATION bi{};
  NTSTATUS status = rig_->driver->GetInfo(h, &bi);
  if (status == STATUS_SUCCESS) {
    // These two bits are dropped because the first is the item's kind and the second stands for
    // "no attributes", so neither belongs in a set being edited.
    uint32_t attributes = bi.dwFileAttributes & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
    attributes =
        readOnly ? attributes | FILE_ATTRIBUTE_READONLY : attributes & ~FILE_ATTRIBUTE_READONLY;
    BasicInformation basic;
    // Clearing read-only from an item with no other attribute leaves 0, which would mean "leave
    // alone" and keep it read-only, hence the explicit "normal".
    basic.attributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    status = rig_->driver->SetBasicInformation(h, basic);
  }
  rig_->driver->Close(h);
  return AnswerFromStatus(static_cast<uint32_t>(status));
}

Answer EmbeddedClient::Space(SpaceInfo* out) {
  Tick();
  // The byte counts go straight into *out, so they stay filled in even if the second query fails.
  NTSTATUS status = rig_->driver->GetDiskFreeSpace(&out->available, &out->total, &out->free);
  if (status != STATUS_SUCCESS) return AnswerFromStatus(static_cast<uint32_t>(status));
  WCHAR name[64], fsName[64];
  uint32_t serial = 0, flags = 0;
  // Only the longest name length is kept; the other results are there because the call takes them.
  status = rig_->driver->GetVolumeInformation(name, 64, &serial, &out->maxNameLength, &flags,
                                              fsName, 64);
  return AnswerFromStatus(static_cast<uint32_t>(status));
}

}  // namespace orbelune::behaviour
