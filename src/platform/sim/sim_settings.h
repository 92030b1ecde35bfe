// Settings, drive letters and program path in memory, for tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "app/settings_seams.h"

namespace orbelune {

class SimSettings : public SettingsStore {
 public:
  using Value = std::variant<int32_t, std::u16string>;
  using Key = std::map<std::string, Value>;

  // Keys of both roots by path; a key is present when it is in the map.
  std::map<std::string, Key> CurrentUser;
  std::map<std::string, Key> LocalMachine;
  bool FailOpen = false;  // every open is refused
  int Writes = 0;         // values written, all keys

  // The current user's value under the program's key, when present.
  std::optional<Value> Stored(const std::string& name) const;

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
  std::map<std::string, Key>& Root(SettingsRoot root);
  Key* open_ = nullptr;
  bool writable_ = false;
};

class SimDrives : public DriveProbe {
 public:
  std::set<char> Taken;  // upper-case letters with a drive
  uint32_t DriveType(const char* rootPath) override;
};

class SimProgramPath : public ProgramPath {
 public:
  std::u16string Path = u"C:\\Program Files\\Orbelune\\orbelune.exe";
  uint32_t ModuleFileName(char16_t* buffer, uint32_t size) override;
};

}  // namespace orbelune
