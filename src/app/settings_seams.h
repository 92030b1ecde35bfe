// The platform pieces the settings need, shaped after the Windows calls they
// stand for: a registry-like key-value store, a drive-letter probe and the
// program's own path. Windows plugs in the registry, Linux a per-user file,
// tests an in-memory store. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orbelune {

enum class SettingsRoot { kCurrentUser, kLocalMachine };

inline constexpr char kSettingsKey[] = "\\Software\\QLKVRAM";

// Works on one open key at a time, like a registry object.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  virtual bool KeyExists(SettingsRoot root, const std::string& key) = 0;
  virtual bool CreateKey(SettingsRoot root, const std::string& key) = 0;
  virtual bool OpenKeyReadOnly(SettingsRoot root, const std::string& key) = 0;
  // Opens for writing, creating the key when missing.
  virtual bool OpenKeyForWrite(SettingsRoot root, const std::string& key) = 0;
  virtual void CloseKey() = 0;

  // On the open key. A value of another type than asked reads as missing.
  virtual bool ValueExists(const std::string& name) = 0;
  virtual std::optional<int32_t> ReadInteger(const std::string& name) = 0;
  virtual std::optional<std::u16string> ReadString(const std::string& name) = 0;
  virtual bool WriteInteger(const std::string& name, int32_t value) = 0;
  virtual bool WriteString(const std::string& name, const std::u16string& value) = 0;
};

inline constexpr uint32_t kDriveUnknown = 0;
inline constexpr uint32_t kDriveNoRootDir = 1;

class DriveProbe {
 public:
  virtual ~DriveProbe() = default;
  // GetDriveTypeA on "X:\"; 2 or more means a drive is present.
  virtual uint32_t DriveType(const char* rootPath) = 0;
};

class ProgramPath {
 public:
  virtual ~ProgramPath() = default;
  // GetModuleFileNameW: copies at most `size` units (truncating) and returns
  // how many it copied; `size` when the path did not fit.
  virtual uint32_t ModuleFileName(char16_t* buffer, uint32_t size) = 0;
  // Separates the program's directory from its file name.
  virtual char16_t Separator() const { return u'\\'; }
};

}  // namespace orbelune
