// The settings seams on Windows: the registry, GetDriveTypeA and
// GetModuleFileNameW. Main thread only.
#pragma once

#include "app/settings_seams.h"

namespace orbelune {

// The value methods need a successful OpenKeyReadOnly or OpenKeyForWrite before them, and writing
// needs the latter.
class Win32Registry final : public SettingsStore {
 public:
  ~Win32Registry() override;

  bool KeyExists(SettingsRoot root, const std::string& key) override;
  bool CreateKey(SettingsRoot root, const std::string& key) override;
  bool OpenKeyReadOnly(SettingsRoot root, const std::string& key) override;
  // Creates the key when it is missing.
  bool OpenKeyForWrite(SettingsRoot root, const std::string& key) override;
  void CloseKey() override;

  bool ValueExists(const std::string& name) override;
  // Empty when no key is open, or when the value is missing or not a REG_DWORD.
  std::optional<int32_t> ReadInteger(const std::string& name) override;
  std::optional<std::u16string> ReadString(const std::string& name) override;
  bool WriteInteger(const std::string& name, int32_t value) override;
  bool WriteString(const std::string& name, const std::u16string& value) override;

 private:
  // Held as void* so that this declaration needs no windows.h; the destructor closes it.
  void* key_ = nullptr;  // the open HKEY, null when none
};

class Win32DriveProbe final : public DriveProbe {
 public:
  uint32_t DriveType(const char* rootPath) override;
};

class Win32ProgramPath final : public ProgramPath {
 public:
  // Returns the length in characters, 0 on failure.
  uint32_t ModuleFileName(char16_t* buffer, uint32_t size) override;
};

}  // namespace orbelune
