// dlopen-based library loading for the driver binding.
#pragma once

#include <string>

#include "core/os_services.h"

namespace orbelune {

class PosixLibraryLoader : public LibraryLoader {
 public:
  void* Load(const char* fileName) override;
  void* Symbol(void* module, const char* name) override;
  void Free(void* module) override;
  // dlerror() text of the last failed Load, for the user.
  const std::string& LastError() const { return last_error_; }

 private:
  std::string last_error_;
};

// The directory of the running executable with a trailing slash, or empty.
std::string ExecutableDirectory();

}  // namespace orbelune
