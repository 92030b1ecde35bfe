// Loads a shared library by file name at run time and finds its exported
// functions, so that a machine without the driver library still runs the
// program. POSIX and Windows implementations live in platform/; tests use a
// fake.
#pragma once

namespace orbelune {

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // Null when the library cannot be loaded.
  virtual void* Load(const char* fileName) = 0;
  // Null when the module does not export the name.
  virtual void* Symbol(void* module, const char* name) = 0;
  virtual void Free(void* module) = 0;
};

}  // namespace orbelune
