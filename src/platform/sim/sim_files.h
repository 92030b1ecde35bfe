// Drive image files in memory for tests, with the faults a disk can show:
// no room left, a folder that cannot be written, a flush or rename that
// fails, reads that come back short or fail at a given offset, and a crash
// at any step of a save.
//
// Threads: one test thread, and the thread a save writes from (never at once).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/durable_files.h"

namespace orbelune {

class SimFiles : public DurableFiles {
 public:
  // The files by path, committed ones only; tests may put any bytes here.
  std::map<std::string, std::string> Files;
  // Temporary files being written now (their paths), to check clean-ups.
  std::map<std::string, std::string> Temporary;

  // Faults. Writes fail once the temporary files hold this many bytes in
  // all; Replace fails for paths that start with UnwritablePrefix (when not
  // empty); Commit fails at the flush or at the rename.
  uint64_t SpaceLeft = UINT64_MAX;
  std::string UnwritablePrefix;
  bool FailFlush = false;
  bool FailRename = false;
  // Each read gives at most this many bytes; a read that reaches ReadFailsAt
  // fails.
  size_t ReadPiece = SIZE_MAX;
  uint64_t ReadFailsAt = UINT64_MAX;
  // A crash: the steps that change files (each write, each cut of an append,
  // each flush, each rename) are counted in Steps, and step CrashAtStep
  // (counting from 0) is the last. A write cut there keeps only its first
  // half, torn; every step after it fails, as if the program were gone, and
  // Files holds what the disk would.
  uint64_t CrashAtStep = UINT64_MAX;
  // Called as a file is opened for writing (Replace, Append), on the thread
  // that asked: a test changes the drive there while a save goes on.
  std::function<void()> OnOpen;
  uint64_t Steps = 0;
  bool Crashed() const { return Steps > CrashAtStep; }
  // Counts a step; false when it may not happen at all. *torn: it is the
  // crash's step (a write keeps half).
  bool Step(bool* torn, std::string* error);

  std::unique_ptr<DurableOutput> Replace(const std::string& path, std::string* error) override;
  std::unique_ptr<DurableOutput> Append(const std::string& path, uint64_t keep,
                                        std::string* error) override;
  std::unique_ptr<DurableInput> Open(const std::string& path, std::string* error) override;
  bool Exists(const std::string& path) override { return Files.count(path) != 0; }

 private:
  int made_ = 0;
};

}  // namespace orbelune
