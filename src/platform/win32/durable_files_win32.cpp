/*
 * Saves and reads drive images through Win32 file handles. Replace opens a temporary file and
 * hands its handle to an output object; Write fills it, and Commit, called once after the last
 * Write, flushes, closes and renames it over the target. Append opens the target itself, cuts it
 * to the length to keep and gives its output an empty target, which turns off both the rename and
 * the clean-up. Failures come back as text with the system's reason.
 */
#include "platform/win32/durable_files_win32.h"

#include <windows.h>

#include <algorithm>

namespace orbelune {

namespace {

// The first call asks for the length and the second fills the string. The size is passed in, so no
// terminator is counted, and an empty text gives an empty result.
std::wstring Wide(const std::string& text) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  }
  return wide;
}

// "what: the system's sentence" for an error code, taken by the caller
// before anything else can change the thread's last error.
std::string Reason(DWORD code, const std::string& what) {
  // The system allocates the text and stores its address here, hence the cast and the LocalFree.
  // It stays null when there is no sentence for the code, and the number is shown instead.
  char* text = nullptr;
  FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string sentence = text != nullptr ? text : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  // Takes off the sentence's own ending: "Access is denied.\r\n" becomes "Access is denied".
  while (!sentence.empty() && (sentence.back() == '\n' || sentence.back() == '\r' ||
                               sentence.back() == '.' || sentence.back() == ' ')) {
    sentence.pop_back();
  }
  return what + ": " + sentence;
}

// Owns the handle. With an empty target_, temp_ names the real file, which must not be deleted.
class Win32Output : public DurableOutput {
 public:
  Win32Output(HANDLE file, std::wstring temp, std::wstring target)
      : file_(file), temp_(std::move(temp)), target_(std::move(target)) {}
  ~Win32Output() override {
    // Closed before the delete, since the file was opened without sharing and cannot be deleted
    // while this handle is open.
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    if (!committed_ && !target_.empty()) DeleteFileW(temp_.c_str());
  }

  bool Write(const void* bytes, size_t count, std::string* error) override {
    auto from = static_cast<const char*>(bytes);
    while (count > 0) {
      // WriteFile takes a 32-bit count, so a large buffer goes in pieces of at most 1 GiB: 2.5 GiB
      // needs three full writes.
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
      DWORD written = 0;
      // Success with 0 bytes written counts as a failure; otherwise the loop might never end.
      if (!WriteFile(file_, from, piece, &written, nullptr) || written == 0) {
        const DWORD code = GetLastError();
        *error = Reason(code, "writing " + Utf8FromWide(temp_) + " failed");
        return false;
      }
      from += written;
      count -= written;
    }
    return true;
  }

  bool Commit(std::string* error) override {
    // Flushed before the rename, or a power loss could leave the target's name on data that never
    // reached the disk.
    if (!FlushFileBuffers(file_)) {
      const DWORD code = GetLastError();
      *error = Reason(code, "flushing " + Utf8FromWide(temp_) + " to the disk failed");
      return false;
    }
    // The rename would fail while this unshared handle is open. Clearing file_ keeps the
    // destructor from closing it twice.
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    if (target_.empty()) {  // an append: flushed is all it needs
      committed_ = true;
      return true;
    }
    // On failure committed_ stays false, so the destructor deletes the temporary file.
    if (!MoveFileExW(temp_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD code = GetLastError();
      *error = Reason(
          code, "renaming " + Utf8FromWide(temp_) + " to " + Utf8FromWide(target_) + " failed");
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  HANDLE file_;
  std::wstring temp_;
  std::wstring target_;
  bool committed_ = false;
};

// Owns the handle. The size is taken once, at opening; Open shares the file for reading only,
// which keeps writers out meanwhile.
class Win32Input : public DurableInput {
 public:
  Win32Input(HANDLE file, uint64_t size, std::string path)
      : file_(file), size_(size), path_(std::move(path)) {}
  ~Win32Input() override { CloseHandle(file_); }

  uint64_t Size() const override { return size_; }

  // Read's place in the file is kept: a read at an offset moves it.
  bool ReadAt(uint64_t offset, void* buffer, size_t count, std::string* error) override {
    LARGE_INTEGER zero{}, place{};
    // A move by zero reports the current place. It must be saved because ReadFile with an offset
    // also moves the pointer of a synchronous handle.
    if (!SetFilePointerEx(file_, zero, &place, FILE_CURRENT)) {
      *error = Reason(GetLastError(), "reading " + path_ + " failed");
      return false;
    }
    auto to = static_cast<char*>(buffer);
    bool ok = true;
    // One call may give less than asked, so this goes on until count is filled; unlike in Read, an
    // early end is an error.
    while (ok && count > 0) {
      OVERLAPPED at{};
      // The offset is split into halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD n = 0;
      if (!ReadFile(file_, to, static_cast<DWORD>(std::min<size_t>(count, 1u << 30)), &n, &at)) {
        *error = Reason(GetLastError(), "reading " + path_ + " failed");
        ok = false;
      } else if (n == 0) {
        *error = "reading " + path_ + " failed: it ends early";
        ok = false;
      }
      to += n;
      offset += n;
      count -= n;
    }
    // Done after a failure too, so the next Read goes on from its own place.
    SetFilePointerEx(file_, place, nullptr, FILE_BEGIN);
    return ok;
  }

  // May give less than asked, at most 1 GiB a call; at the end of the file it succeeds with *got
  // 0.
  bool Read(void* buffer, size_t count, size_t* got, std::string* error) override {
    DWORD n = 0;
    if (!ReadFile(file_, buffer, static_cast<DWORD>(std::min<size_t>(count, 1u << 30)), &n,
                  nullptr)) {
      const DWORD code = GetLastError();
      *error = Reason(code, "reading " + path_ + " failed");
      return false;
    }
    *got = n;
    return true;
  }

 private:
  HANDLE file_;
  uint64_t size_;
  std::string path_;
};

}  // namespace

// Works in two passes like Wide, in the other direction.
std::string Utf8FromWide(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  }
  return text;
}

std::unique_ptr<DurableOutput> Win32DurableFiles::Replace(const std::string& path,
                                                          std::string* error) {
  const std::wstring target = Wide(path);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  // A missing target is fine. INVALID_FILE_ATTRIBUTES has all its bits set, so it must be ruled
  // out before the directory bit is tested.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = path + " is a directory, not a file";
    return nullptr;
  }
  // Beside the target, named after it and this process, so a left-over
  // after a crash is easy to place.
  const std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  // For a.img in process 1234 this is a.img.1234.tmp. CREATE_ALWAYS empties a left-over of that
  // name, and the lack of sharing makes a second save of the same target fail here while the first
  // is open.
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    *error = Reason(code, "cannot create " + Utf8FromWide(temp));
    return nullptr;
  }
  return std::make_unique<Win32Output>(file, temp, target);
}

std::unique_ptr<DurableOutput> Win32DurableFiles::Append(const std::string& path, uint64_t keep,
                                                         std::string* error) {
  const std::wstring target = Wide(path);
  HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = Reason(GetLastError(), "cannot open " + path + " for writing");
    return nullptr;
  }
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(keep);
  // SetEndOfFile cuts at the file pointer, so the seek comes first; it also puts the pointer where
  // new bytes go. A keep of 100 on a 150-byte file drops the last 50.
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    *error = Reason(GetLastError(), "cannot cut " + path + " back to its last save");
    CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<Win32Output>(file, target, std::wstring());
}

std::unique_ptr<DurableInput> Win32DurableFiles::Open(const std::string& path, std::string* error) {
  HANDLE file =
      CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    *error = Reason(code, "cannot open " + path);
    return nullptr;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    const DWORD code = GetLastError();
    *error = Reason(code, "cannot read the length of " + path);
    // No Win32Input owns the handle yet, so it is closed here.
    CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<Win32Input>(file, static_cast<uint64_t>(size.QuadPart), path);
}

bool Win32DurableFiles::Exists(const std::string& path) {
  // True for a directory too, and false whenever the attributes cannot be read.
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace orbelune
