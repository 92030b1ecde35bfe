// Raw Windows calls for the tests, declared apart from windows.h: the
// system's header and the project's own driver records cannot share a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orbelune::test {

// A file the build put beside the tests, as a Windows path.
inline std::string WindowsPath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path[0] == '\\' ? "Z:" + path : path;
}

// Whether the process holds a module of this path (GetModuleHandleA).
bool ModuleLoaded(const std::string& path);

// The program's registry keys as the system holds them, read and written
// around the program's own registry code.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegDword = 4;
struct RawValue {
  uint32_t type = kRegDword;
  uint32_t number = 0;
  std::u16string text;
  static RawValue Number(uint32_t n) { return {kRegDword, n, {}}; }
  static RawValue Text(const std::u16string& t) { return {kRegSz, 0, t}; }
  bool operator==(const RawValue&) const = default;
};
void RawDeleteKeys();  // both roots
bool RawKeyExists(bool machine);
void RawWrite(bool machine, const std::string& name, const RawValue& value);
std::optional<RawValue> RawRead(const std::string& name);  // current user's key

}  // namespace orbelune::test
