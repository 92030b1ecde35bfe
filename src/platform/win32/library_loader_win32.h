// LibraryLoader on Windows: LoadLibraryA, GetProcAddress, FreeLibrary.
#pragma once

#include "core/os_services.h"

namespace orbelune {

class Win32LibraryLoader final : public LibraryLoader {
 public:
  void* Load(const char* fileName) override;
  void* Symbol(void* module, const char* name) override;
  void Free(void* module) override;
};

}  // namespace orbelune
