// The settings seams on Linux: a per-user settings file with the same value
// names the Windows program keeps in its registry key, a read-only machine
// file standing in for the machine-wide key, no drive letters, and the
// program's own path from /proc. Main thread only.
//
// File format, one value per line: `Name=dword:123` or `Name=sz:text` (UTF-8);
// lines starting with '#' and lines of any other shape are ignored.
#pragma once

#include <map>
#include <string>
#include <variant>

#include "app/settings_seams.h"

namespace orbelune {

class SettingsFile : public SettingsStore {
 public:
  // userFile: read and written; machineFile: read only. Either may be missing.
  SettingsFile(std::string userFile, std::string machineFile);

  // $XDG_CONFIG_HOME/orbelune/settings, or ~/.config/orbelune/settings.
  static std::string DefaultUserFile();
  static constexpr const char* kMachineFile = "/etc/orbelune/settings";

  bool KeyExists(SettingsRoot root, const std::string& key) override;
  bool CreateKey(SettingsRoot root, const std::string& key) override;
  bool OpenKeyReadOnly(SettingsRoot root, const std::string& key) override;
  bool OpenKeyForWrite(SettingsRoot root, const std::string& key) override;
  void CloseKey() override;

  bool ValueExists(const std::string& name) override;
  std::optional<int32_t> ReadInteger(const std::string& name) override;
  std::optional<std::u16string> ReadString(const std::string& name) override;
  bool WriteInteger(const std::string& name, int32_t value) override;
  bool WriteString(const std::string& name, const std::u16string& value) override;

 private:
  using Value = std::variant<int32_t, std::u16string>;
  const std::string* FileOf(SettingsRoot root, const std::string& key) const;
  bool Load(const std::string& file);
  bool Store();

  std::string userFile_;
  std::string machineFile_;
  const std::string* open_ = nullptr;
  bool writable_ = false;
  std::map<std::string, Value> values_;
};

// Linux mounts at directories: no letter is ever taken.
class PosixDriveProbe : public DriveProbe {
 public:
  uint32_t DriveType(const char*) override { return kDriveNoRootDir; }
};

class PosixProgramPath : public ProgramPath {
 public:
  uint32_t ModuleFileName(char16_t* buffer, uint32_t size) override;
  char16_t Separator() const override { return u'/'; }
};

}  // namespace orbelune
