// Drive image files on Windows: a temporary file made beside the target,
// written, flushed with FlushFileBuffers and moved over the target with
// MoveFileExW (replace existing, write through).
#pragma once

#include <string>

#include "core/durable_files.h"

namespace orbelune {

// UTF-16 text of the system (a path) as the UTF-8 the seam takes.
std::string Utf8FromWide(const std::wstring& wide);

class Win32DurableFiles : public DurableFiles {
 public:
  std::unique_ptr<DurableOutput> Replace(const std::string& path, std::string* error) override;
  std::unique_ptr<DurableOutput> Append(const std::string& path, uint64_t keep,
                                        std::string* error) override;
  std::unique_ptr<DurableInput> Open(const std::string& path, std::string* error) override;
  bool Exists(const std::string& path) override;
};

}  // namespace orbelune
