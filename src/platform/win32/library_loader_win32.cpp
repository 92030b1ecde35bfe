/*
 * Passes calls straight to the Win32 loader, with modules as untyped pointers; each successful
 * Load needs its own Free, as Windows counts references.
 */
#include "platform/win32/library_loader_win32.h"

#include <windows.h>

namespace orbelune {

void* Win32LibraryLoader::Load(const char* fileName) {
  return LoadLibraryA(fileName);
}

void* Win32LibraryLoader::Symbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void Win32LibraryLoader::Free(void* module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

}  // namespace orbelune
