/*
 * Carries out drive requests through the Win32 W functions and reports failures as shared
 * outcomes. Paths pass through Native, which puts them under the long-path root_, and handles are
 * numbers that Raw looks up in handles_ to find the Windows HANDLE. Failures go through
 * AnswerFromWin32, which prefers the NTSTATUS behind the error and falls back to a table of Win32
 * codes. The last error belongs to the thread and later calls may replace it, so it has to be read
 * before any cleanup.
 */
#include "behaviour/win32_client.h"

#include <windows.h>
// The client's own requests carry these names; the W functions are called
// by their full names.
#undef DeleteFile
#undef RemoveDirectory

#include <cstdio>

namespace orbelune::behaviour {

namespace {

// Lets a file be opened again, renamed or deleted while another handle is open; a missing share
// flag would make such requests fail with a sharing violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int64_t kUnixEpoch = 116444736000000000LL;  // 1970 in FILETIME units

// The NTSTATUS behind the calling thread's last error, when Windows kept it:
// it says more than the Win32 error (which folds many statuses into
// ERROR_ACCESS_DENIED). Zero when it is unknown or belongs to an older call.
uint32_t LastStatusBehind(DWORD error) {
  using GetLast = ULONG(WINAPI*)();
  using ToDos = ULONG(WINAPI*)(LONG);
  // Looked up once per process. When either function cannot be found, the status counts as unknown
  // and the Win32 table decides.
  static HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  static auto getLast = reinterpret_cast<GetLast>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetLastNtStatus")));
  static auto toDos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  if (getLast == nullptr || toDos == nullptr) return 0;
  ULONG status = getLast();
  // Only codes with both top bits set are errors. A warning such as 0x80000006 (no more files)
  // gives 0 and leaves the answer to the Win32 code.
  if ((status & 0xC0000000u) != 0xC0000000u) return 0;
  // The status must translate to the very error at hand; otherwise it stems from some other call.
  // For example, 0xC0000022 translates to 5, ERROR_ACCESS_DENIED.
  return toDos(static_cast<LONG>(status)) == error ? status : 0;
}

Answer AnswerFromWin32(DWORD error) {
  char text[64];
  std::snprintf(text, sizeof text, "Win32 error %lu", static_cast<unsigned long>(error));
  // The status can tell more cases apart: STATUS_FILE_IS_A_DIRECTORY arrives as
  // ERROR_ACCESS_DENIED, which the table below could only call kDenied. The native text then names
  // both codes.
  if (uint32_t status = LastStatusBehind(error); status != 0) {
    Answer a = AnswerFromStatus(status);
    a.native = std::string(text) + ", " + a.native;
    return a;
  }
  struct Row {
    DWORD error;
    Outcome outcome;
  };
  static constexpr Row kTable[] = {
      {ERROR_SUCCESS, Outcome::kOk},
      {ERROR_FILE_NOT_FOUND, Outcome::kNotFound},
      {ERROR_PATH_NOT_FOUND, Outcome::kNotFound},
      {ERROR_ALREADY_EXISTS, Outcome::kExists},
      {ERROR_FILE_EXISTS, Outcome::kExists},
      {ERROR_DIR_NOT_EMPTY, Outcome::kNotEmpty},
      {ERROR_DIRECTORY, Outcome::kNotDirectory},
      {ERROR_INVALID_NAME, Outcome::kInvalid},
      {ERROR_INVALID_PARAMETER, Outcome::kInvalid},
      {ERROR_FILENAME_EXCED_RANGE, Outcome::kInvalid},
      {ERROR_DISK_FULL, Outcome::kNoSpace},
      {ERROR_ACCESS_DENIED, Outcome::kDenied},
      {ERROR_NOT_SUPPORTED, Outcome::kUnsupported},
      {ERROR_INVALID_FUNCTION, Outcome::kUnsupported},
      {ERROR_IO_DEVICE, Outcome::kIoError},
  };
  for (const Row& row : kTable) {
    if (row.error == error) return Answer{row.outcome, text};
  }
  return Answer{Outcome::kOther, text};
}

Answer LastError() {
  return AnswerFromWin32(GetLastError());
}
// The last error is read only after a failure, since a successful call need not reset it.
Answer Result(BOOL done) {
  return done ? Ok() : LastError();
}

Ticks TicksOf(const ::FILETIME& ft) {
  // FILETIME counts 100 ns units from 1601, so subtracting the epoch makes dates before 1970
  // negative. The high half is widened first, because shifting a 32-bit value by 32 is undefined.
  return static_cast<Ticks>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
         kUnixEpoch;
}
::FILETIME FileTimeOf(Ticks t) {
  // The inverse of TicksOf: 0 becomes 116444736000000000, split into its low and high 32 bits.
  uint64_t v = static_cast<uint64_t>(t + kUnixEpoch);
  return ::FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

ItemInfo InfoOf(DWORD attributes, uint64_t size, const ::FILETIME& creation,
                const ::FILETIME& access, const ::FILETIME& write) {
  ItemInfo info;
  info.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = size;
  info.readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  info.accessTime = TicksOf(access);
  info.writeTime = TicksOf(write);
  info.creationTime = TicksOf(creation);
  return info;
}

DWORD DispositionOf(OpenMode mode) {
  switch (mode) {
    case OpenMode::kExisting:
      return OPEN_EXISTING;
    case OpenMode::kNew:
      return CREATE_NEW;
    case OpenMode::kAlways:
      return OPEN_ALWAYS;
    // Windows accepts this disposition only together with GENERIC_WRITE, which Open requests.
    case OpenMode::kTruncateExisting:
      return TRUNCATE_EXISTING;
    case OpenMode::kReplace:
      return CREATE_ALWAYS;
  }
  return OPEN_EXISTING;
}

// Splits a file offset into the two halves that Windows takes: 5 GiB, 0x140000000, becomes Offset
// 0x40000000 and OffsetHigh 1. The handles are opened without FILE_FLAG_OVERLAPPED, so the calls
// still wait until they are done.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Sets the end of the file directly, so the file pointer need not be moved there first as
// SetEndOfFile would require.
Answer SetLength(HANDLE h, uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return Result(SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end));
}

}  // namespace

// The root should start with a drive letter and a colon, because Space cuts the volume out of it
// by position. "R:" becomes "\\?\R:\".
Win32Client::Win32Client(const std::u16string& root) {
  std::wstring text(root.begin(), root.end());
  // Windows does not normalise paths that carry the long-path prefix, so forward slashes have to
  // be replaced here.
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.empty() || text.back() != L'\\') text += L'\\';
  // The long-path form: names of 256 units and deep paths pass unchanged.
  root_ = L"\\\\?\\" + text;
}

Win32Client::~Win32Client() {
  // Closes whatever a case left open, so that its files do not stay in use.
  for (auto& [h, raw] : handles_) CloseHandle(raw);
}

std::wstring Win32Client::Native(const std::u16string& path) const {
  std::u16string relative = FromRoot(path, u'\\');
  std::wstring native = root_ + std::wstring(relative.begin(), relative.end());
  // Seven units are exactly the prefix plus "R:\". Without its last backslash that would name the
  // volume and not its root directory; longer paths lose the trailing one.
  if (native.back() == L'\\' && native.size() > 7) native.pop_back();  // keep "\\?\R:\"
  return native;
}

void* Win32Client::Raw(Handle h) const {
  // Uses find and not operator[], which would add an entry for an unknown handle.
  auto it = handles_.find(h);
  return it == handles_.end() ? INVALID_HANDLE_VALUE : it->second;
}

Answer Win32Client::Open(const std::u16string& path, OpenMode mode, Handle* h) {
  *h = 0;
  HANDLE raw = CreateFileW(Native(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           DispositionOf(mode), FILE_ATTRIBUTE_NORMAL, nullptr);
  // Only the returned handle shows success: OPEN_ALWAYS and CREATE_ALWAYS set ERROR_ALREADY_EXISTS
  // even when they succeed on an existing file.
  if (raw == INVALID_HANDLE_VALUE) return LastError();
  *h = next_++;
  // Callers get the number, never the HANDLE, and it stays valid until Close erases the entry.
  handles_[*h] = raw;
  return Ok();
}

Answer Win32Client::Close(Handle h) {
  HANDLE raw = Raw(h);
  // Erased before closing, so the destructor cannot close the same HANDLE a second time.
  handles_.erase(h);
  return Result(CloseHandle(raw));
}

Answer Win32Client::Read(Handle h, uint64_t offset, size_t length, Bytes* out) {
  return ReadInPieces(offset, length, out, [&](uint64_t at, uint8_t* into, size_t n, size_t* done) {
    OVERLAPPED where = At(at);
    DWORD got = 0;
    if (!ReadFile(Raw(h), into, static_cast<DWORD>(n), &got, &where)) {
      DWORD error = GetLastError();
      // With an explicit offset, reading at or past the end fails with this error. It counts as
      // success, and *done is left untouched.
      return error == ERROR_HANDLE_EOF ? Ok() : AnswerFromWin32(error);
    }
    *done = got;
    return Ok();
  });
}

Answer Win32Client::Write(Handle h, uint64_t offset, const Bytes& data) {
  return WriteInPieces(offset, data, [&](uint64_t at, const uint8_t* from, size_t n, size_t* done) {
    OVERLAPPED where = At(at);
    DWORD put = 0;
    // The length goes into a DWORD, so a piece has to stay below 4 GiB.
    if (!WriteFile(Raw(h), from, static_cast<DWORD>(n), &put, &where)) return LastError();
    *done = put;
    return Ok();
  });
}

Answer Win32Client::Append(Handle h, const Bytes& data) {
  // Both halves of the offset all ones: at the end of the file.
  OVERLAPPED end{};
  end.Offset = 0xFFFFFFFF;
  end.OffsetHigh = 0xFFFFFFFF;
  DWORD done = 0;
  if (!WriteFile(Raw(h), data.data(), static_cast<DWORD>(data.size()), &done, &end)) {
    return LastError();
  }
  // As with the POSIX client, a partial append is reported and not continued.
  if (done != data.size()) return Answer{Outcome::kOther, "a short append"};
  return Ok();
}

Answer Win32Client::Resize(Handle h, uint64_t size) {
  return SetLength(Raw(h), size);
}

Answer Win32Client::Info(Handle h, ItemInfo* out) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(Raw(h), &bi)) return LastError();
  *out =
      InfoOf(bi.dwFileAttributes, (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow,
             bi.ftCreationTime, bi.ftLastAccessTime, bi.ftLastWriteTime);
  return Ok();
}

Answer Win32Client::Stat(const std::u16string& path, ItemInfo* out) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Native(path).c_str(), GetFileExInfoStandard, &data)) {
    return LastError();
  }
  *out = InfoOf(data.dwFileAttributes,
                (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime);
  return Ok();
}

Answer Win32Client::Truncate(const std::u16string& path, uint64_t size) {
  // Opens only what exists and needs write access, so a read-only file is refused here before its
  // length is touched.
  HANDLE raw = CreateFileW(Native(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return LastError();
  // The answer is formed before CloseHandle, which could replace the last error.
  Answer a = SetLength(raw, size);
  CloseHandle(raw);
  return a;
}

Answer Win32Client::MakeDirectory(const std::u16string& path) {
  return Result(CreateDirectoryW(Native(path).c_str(), nullptr));
}

Answer Win32Client::RemoveDirectory(const std::u16string& path) {
  return Result(RemoveDirectoryW(Native(path).c_str()));
}

Answer Win32Client::DeleteFile(const std::u16string& path) {
  return Result(DeleteFileW(Native(path).c_str()));
}

Answer Win32Client::Rename(const std::u16string& from, const std::u16string& to, bool replace) {
  // Without the flag an existing target makes the move fail. Copying is not allowed either, so a
  // move to another volume fails instead of turning into a copy.
  return Result(MoveFileExW(Native(from).c_str(), Native(to).c_str(),
                            replace ? MOVEFILE_REPLACE_EXISTING : 0));
}

Answer Win32Client::List(const std::u16string& path, std::vector<Entry>* out) {
  out->clear();
  WIN32_FIND_DATAW data{};
  // The basic level leaves out the short 8.3 names, which are not used here. This call already
  // delivers the first entry, hence the do-while below.
  HANDLE find = FindFirstFileExW((Native(path) + L"\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A directory without entries (not even "." and "..") finds nothing.
    return error == ERROR_FILE_NOT_FOUND ? Ok() : AnswerFromWin32(error);
  }
  do {
    std::wstring name = data.cFileName;
    // In a do-while, continue jumps to the condition, so the next entry is still fetched.
    if (name == L"." || name == L"..") continue;
    out->push_back(Entry{std::u16string(name.begin(), name.end()),
                         (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                         (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow});
  } while (FindNextFileW(find, &data));
  // Read before FindClose can change it. ERROR_NO_MORE_FILES is the normal end; any other code
  // means the listing broke off, and out keeps the entries found so far.
  DWORD error = GetLastError();
  FindClose(find);
  return error == ERROR_NO_MORE_FILES ? Ok() : AnswerFromWin32(error);
}

Answer Win32Client::SetTimes(const std::u16string& path, std::optional<Ticks> access,
                             std::optional<Ticks> write) {
  // Directories can be opened only with FILE_FLAG_BACKUP_SEMANTICS, and asking for no more than
  // attribute access lets read-only files through as well.
  HANDLE raw = CreateFileW(Native(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return LastError();
  ::FILETIME a = FileTimeOf(access.value_or(0)), w = FileTimeOf(write.value_or(0));
  // A null pointer leaves that time unchanged, so the value made from 0 for a missing time is
  // never passed. The creation time is never set.
  Answer answer = Result(SetFileTime(raw, nullptr, access ? &a : nullptr, write ? &w : nullptr));
  CloseHandle(raw);
  return answer;
}

Answer Win32Client::SetReadOnly(const std::u16string& path, bool readOnly) {
  std::wstring native = Native(path);
  DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  // The directory bit cannot be set through this call, and NORMAL is valid only on its own, so
  // both are taken out before the read-only bit changes.
  attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
  attributes = readOnly ? attributes | FILE_ATTRIBUTE_READONLY
                        : attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // A file whose only attribute was READONLY ends up with 0 here; NORMAL is how Windows spells
  // having no attributes.
  return Result(
      SetFileAttributesW(native.c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL));
}

Answer Win32Client::Space(SpaceInfo* out) {
  // The volume's root, without the long-path prefix: "R:\".
  std::wstring volume = root_.substr(4, 3);
  ULARGE_INTEGER available{}, total{}, free{};
  // The available figure is what the caller may use, which a quota can make smaller than the free
  // space.
  if (!GetDiskFreeSpaceExW(volume.c_str(), &available, &total, &free)) return LastError();
  out->available = available.QuadPart;
  out->total = total.QuadPart;
  out->free = free.QuadPart;
  DWORD maxComponent = 0, flags = 0;
  // If this second query fails, the three sizes in out are already filled in but maxNameLength is
  // not.
  if (!GetVolumeInformationW(volume.c_str(), nullptr, 0, nullptr, &maxComponent, &flags, nullptr,
                             0)) {
    return LastError();
  }
  out->maxNameLength = maxComponent;
  return Ok();
}

}  // namespace orbelune::behaviour
