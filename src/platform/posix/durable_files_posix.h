// Drive image files on POSIX systems: a temporary file made with mkstemp
// beside the target (mode 0600: an image holds the drive's files), written
// with write(2) while finished spans already go to the disk (Linux), fsync'd,
// renamed over the target, and the directory fsync'd so that the new name
// survives a crash too. An append cuts the file back with ftruncate, writes
// at its end and is fsync'd.
#pragma once

#include "core/durable_files.h"

namespace orbelune {

class PosixDurableFiles : public DurableFiles {
 public:
  std::unique_ptr<DurableOutput> Replace(const std::string& path, std::string* error) override;
  std::unique_ptr<DurableOutput> Append(const std::string& path, uint64_t keep,
                                        std::string* error) override;
  std::unique_ptr<DurableInput> Open(const std::string& path, std::string* error) override;
  bool Exists(const std::string& path) override;
};

}  // namespace orbelune
