// The drive as a program sees it: a few requests on files, directories and
// the volume, each answering an Answer. One implementation calls the volume's
// callbacks in this process, one uses POSIX calls on a real mount, one Win32
// calls on a drive letter; the behaviour cases run unchanged on each.
//
// Paths are UTF-16 with '/' between components, relative to the directory
// the client was given; u"" names that directory itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "behaviour/outcome.h"

namespace orbelune::behaviour {

using Bytes = std::vector<uint8_t>;

// 100 ns units since 1970-01-01 UTC; earlier times are negative. The volume
// keeps times at this resolution on every platform.
using Ticks = int64_t;

struct ItemInfo {
  bool directory = false;
  uint64_t size = 0;
  bool readOnly = false;
  Ticks accessTime = 0;
  Ticks writeTime = 0;
  std::optional<Ticks> creationTime;  // not every platform shows it
};

struct Entry {
  std::u16string name;
  bool directory = false;
  uint64_t size = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct SpaceInfo {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t available = 0;  // for this caller
  uint32_t maxNameLength = 0;
};

// How an open treats an existing and a missing file; every handle is opened
// for reading and writing, as a file.
enum class OpenMode {
  kExisting,          // open it; missing is an error
  kNew,               // create it; existing is an error
  kAlways,            // open it, or create it
  kTruncateExisting,  // open it emptied; missing is an error
  kReplace,           // open it emptied, or create it
};

class DriveClient {
 public:
  using Handle = int;  // 0 is never a handle

  virtual ~DriveClient() = default;

  // From now on paths are relative to this directory (itself relative to
  // the drive's root).
  void Enter(const std::u16string& directory) { base_ = directory; }

  // Handles on files.
  virtual Answer Open(const std::u16string& path, OpenMode mode, Handle* h) = 0;
  virtual Answer Close(Handle h) = 0;
  // Up to `length` bytes from `offset`; fewer only at the end of the file.
  virtual Answer Read(Handle h, uint64_t offset, size_t length, Bytes* out) = 0;
  virtual Answer Write(Handle h, uint64_t offset, const Bytes& data) = 0;
  // Writes at the end of the file as the drive sees it at that moment.
  virtual Answer Append(Handle h, const Bytes& data) = 0;
  virtual Answer Resize(Handle h, uint64_t size) = 0;
  virtual Answer Info(Handle h, ItemInfo* out) = 0;

  // Requests by path.
  virtual Answer Stat(const std::u16string& path, ItemInfo* out) = 0;
  virtual Answer Truncate(const std::u16string& path, uint64_t size) = 0;
  virtual Answer MakeDirectory(const std::u16string& path) = 0;
  virtual Answer RemoveDirectory(const std::u16string& path) = 0;
  virtual Answer DeleteFile(const std::u16string& path) = 0;
  virtual Answer Rename(const std::u16string& from, const std::u16string& to, bool replace) = 0;
  // The directory's entries in the order the drive gives them.
  virtual Answer List(const std::u16string& path, std::vector<Entry>* out) = 0;
  // A time left empty keeps its value.
  virtual Answer SetTimes(const std::u16string& path, std::optional<Ticks> access,
                          std::optional<Ticks> write) = 0;
  virtual Answer SetReadOnly(const std::u16string& path, bool readOnly) = 0;

  virtual Answer Space(SpaceInfo* out) = 0;

  // Whether deleting or replacing a file that is still open frees its name at
  // once, as an unlink does. Windows keeps the name, pending, until the last
  // handle closes, and refuses to replace an open file.
  virtual bool FreesNamesOfOpenFiles() const { return true; }
  // What a length past the drive's whole capacity answers: POSIX has a word
  // of its own for it (EFBIG), Windows only says the disk is full.
  virtual Outcome PastTheDrive() const { return Outcome::kNoSpace; }
  // Whether a read-only file is deleted like any other: on POSIX its
  // directory decides; Windows refuses.
  virtual bool DeletesReadOnlyFiles() const { return false; }
  // Whether a write, or a new entry in a directory, moves the access time
  // too, as Windows counts accesses; Linux moves it for reads alone.
  virtual bool WritesMoveAccessTimes() const { return true; }

  // Whether a rename that may not replace is refused whenever its new name
  // exists in any letter case, the item's own name included. A POSIX kernel
  // refuses such a rename itself, before the drive is asked.
  virtual bool RefusesItsOwnNameWithoutReplace() const { return false; }

  // Effects of a close that the platform completes after Close returns (a
  // mount releases its handles in the background) have happened once this
  // condition holds; false when it still fails after a minute (a bound for
  // a drive that never gets there, not for a slow machine).
  template <typename F>
  bool Eventually(F&& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end || !Pause()) return false;
    }
    return true;
  }

 protected:
  // Reads and writes go in pieces of at most 1 MiB, the size of one request
  // on a mount. `piece(at, buffer, n, &done)` transfers one piece; a read of
  // no bytes ends the file.
  template <typename F>
  static Answer ReadInPieces(uint64_t offset, size_t length, Bytes* out, F&& piece) {
    out->assign(length, 0);
    size_t at = 0;
    while (at < length) {
      size_t done = 0;
      Answer a = piece(offset + at, out->data() + at, std::min(length - at, kPiece), &done);
      if (!a.ok()) {
        out->clear();
        return a;
      }
      if (done == 0) break;
      at += done;
    }
    out->resize(at);
    return Ok();
  }
  template <typename F>
  static Answer WriteInPieces(uint64_t offset, const Bytes& data, F&& piece) {
    for (size_t at = 0; at < data.size();) {
      size_t done = 0;
      Answer a = piece(offset + at, data.data() + at, std::min(data.size() - at, kPiece), &done);
      if (!a.ok()) return a;
      if (done == 0) return Answer{Outcome::kOther, "a write took no bytes"};
      at += done;
    }
    return Ok();
  }

  // The path from the drive's root, with `separator` between components and
  // none in front.
  std::u16string FromRoot(const std::u16string& path, char16_t separator) const {
    std::u16string joined = base_;
    if (!joined.empty() && !path.empty()) joined += u'/';
    joined += path;
    for (char16_t& c : joined) {
      if (c == u'/') c = separator;
    }
    return joined;
  }

  // Waits 10 ms when effects may lag behind the answers; false when they
  // never do.
  virtual bool Pause() { return false; }

 private:
  static constexpr size_t kPiece = 1u << 20;

  std::u16string base_;
};

}  // namespace orbelune::behaviour
