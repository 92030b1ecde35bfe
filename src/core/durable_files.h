// The few file operations a drive image needs, behind one seam: replace a
// file as a whole (a temporary file beside it, written, flushed to the disk
// and renamed over it, so the name never holds half a file), add to the end
// of one (whose reader ignores an unfinished tail), and read one.
// Real implementations live in platform/posix and platform/win32; a
// fault-injecting one in memory in platform/sim.
//
// Paths are UTF-8 text. Every failure comes with a sentence for the user
// naming the file and the system's reason.
//
// Threads: an object and what it hands out are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orbelune {

// A file being written under a temporary name (from Replace), or bytes being
// added to the end of one (from Append). Destroyed without a successful
// Commit, it removes the temporary file and the target keeps whatever it
// held before; an append leaves what it wrote, a tail its reader ignores.
class DurableOutput {
 public:
  virtual ~DurableOutput() = default;
  // Appends all count bytes, or fails.
  virtual bool Write(const void* bytes, size_t count, std::string* error) = 0;
  // Flushes the bytes to the disk and renames the file over its target (an
  // append is only flushed). After a failure the target is as it was (or
  // has a tail that is not to be trusted) and the object only discards.
  virtual bool Commit(std::string* error) = 0;
};

class DurableInput {
 public:
  virtual ~DurableInput() = default;
  // The file's length when it was opened.
  virtual uint64_t Size() const = 0;
  // Up to count bytes into buffer; *got may be less than count anywhere
  // (callers loop), and 0 only at the end of the file.
  virtual bool Read(void* buffer, size_t count, size_t* got, std::string* error) = 0;
  // Exactly count bytes from offset, wherever Read stands (which it leaves
  // alone); false with *error at a read error or when the file ends first.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t count, std::string* error) = 0;
};

class DurableFiles {
 public:
  virtual ~DurableFiles() = default;
  // Starts replacing the file at path; null (with *error) when no temporary
  // file can be made beside it.
  virtual std::unique_ptr<DurableOutput> Replace(const std::string& path, std::string* error) = 0;
  // Adds to the existing file at path after its first `keep` bytes: what
  // lies beyond them (an unfinished tail) is cut off first. Null (with
  // *error) when the file cannot be opened for writing.
  virtual std::unique_ptr<DurableOutput> Append(const std::string& path, uint64_t keep,
                                                std::string* error) = 0;
  // Null (with *error) when the file cannot be opened for reading.
  virtual std::unique_ptr<DurableInput> Open(const std::string& path, std::string* error) = 0;
  // True when something exists at path (a file to load, or one in the way).
  virtual bool Exists(const std::string& path) = 0;
};

}  // namespace orbelune
