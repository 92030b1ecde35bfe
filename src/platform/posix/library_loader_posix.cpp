/*
 * Wraps the dl* calls behind the loader interface, keeping the reason of a failed load, and finds
 * the executable's directory through /proc.
 */
#include "platform/posix/library_loader_posix.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace orbelune {

void* PosixLibraryLoader::Load(const char* fileName) {
  // Local binding keeps the library's symbols from shadowing the program's.
  void* module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror() clears its message once read, so it is called once and the text copied.
    const char* error = dlerror();
    last_error_ = error != nullptr ? error : "unknown error";
  }
  return module;
}

void* PosixLibraryLoader::Symbol(void* module, const char* name) {
  return dlsym(module, name);
}

void PosixLibraryLoader::Free(void* module) {
  dlclose(module);
}

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return {};
  // readlink() adds no terminating zero, so the length comes from n.
  std::string text(path, static_cast<size_t>(n));
  size_t slash = text.rfind('/');
  // Keeps the slash: "/opt/bin/app" gives "/opt/bin/".
  return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

}  // namespace orbelune
