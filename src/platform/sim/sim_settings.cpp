/*
 * Keeps settings as maps from key path to values, one map for each root, with one key open at a
 * time. An open points open_ into the map and sets writable_; reads and writes use that pointer
 * until CloseKey or the next successful open. Adding other keys does not move it, but the open key
 * must not be erased. Drive letters and the program path are answered from plain fields.
 */
#include "platform/sim/sim_settings.h"

#include <algorithm>

namespace orbelune {

std::map<std::string, SimSettings::Key>& SimSettings::Root(SettingsRoot root) {
  return root == SettingsRoot::kCurrentUser ? CurrentUser : LocalMachine;
}

// Reads the map directly, so it works with no key open and leaves open_ alone.
std::optional<SimSettings::Value> SimSettings::Stored(const std::string& name) const {
  auto key = CurrentUser.find(kSettingsKey);
  if (key == CurrentUser.end()) return std::nullopt;
  auto value = key->second.find(name);
  if (value == key->second.end()) return std::nullopt;
  return value->second;
}

bool SimSettings::KeyExists(SettingsRoot root, const std::string& key) {
  return Root(root).count(key) != 0;
}

bool SimSettings::CreateKey(SettingsRoot root, const std::string& key) {
  // Adds an empty key, or leaves an existing one with its values.
  Root(root)[key];
  return true;
}

bool SimSettings::OpenKeyReadOnly(SettingsRoot root, const std::string& key) {
  auto& keys = Root(root);
  auto found = keys.find(key);
  // A refused open changes nothing: a key opened earlier stays open with the access it had.
  if (FailOpen || found == keys.end()) return false;
  open_ = &found->second;
  writable_ = false;
  return true;
}

bool SimSettings::OpenKeyForWrite(SettingsRoot root, const std::string& key) {
  if (FailOpen) return false;
  // Unlike the read-only open, this creates a missing key.
  open_ = &Root(root)[key];
  writable_ = true;
  return true;
}

void SimSettings::CloseKey() {
  open_ = nullptr;
  writable_ = false;
}

bool SimSettings::ValueExists(const std::string& name) {
  return open_ != nullptr && open_->count(name) != 0;
}

std::optional<int32_t> SimSettings::ReadInteger(const std::string& name) {
  if (!ValueExists(name)) return std::nullopt;
  const Value& v = open_->at(name);
  // A value of the other type reads as absent, though ValueExists says true for it.
  if (const int32_t* i = std::get_if<int32_t>(&v)) return *i;
  return std::nullopt;
}

std::optional<std::u16string> SimSettings::ReadString(const std::string& name) {
  if (!ValueExists(name)) return std::nullopt;
  const Value& v = open_->at(name);
  if (const std::u16string* s = std::get_if<std::u16string>(&v)) return *s;
  return std::nullopt;
}

bool SimSettings::WriteInteger(const std::string& name, int32_t value) {
  if (open_ == nullptr || !writable_) return false;
  (*open_)[name] = value;
  ++Writes;
  return true;
}

bool SimSettings::WriteString(const std::string& name, const std::u16string& value) {
  if (open_ == nullptr || !writable_) return false;
  (*open_)[name] = value;
  ++Writes;
  return true;
}

uint32_t SimDrives::DriveType(const char* rootPath) {
  // Only the first character counts, compared as given: with V in Taken, a path starting with v is
  // not found.
  return Taken.count(rootPath[0]) != 0 ? 3u : kDriveNoRootDir;
}

uint32_t SimProgramPath::ModuleFileName(char16_t* buffer, uint32_t size) {
  // A result equal to size means no terminator was written: a path of 5 characters gives 5 for a
  // buffer of 6, with a final 0, and 5 for a buffer of 5, without one.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(Path.size(), size));
  std::copy_n(Path.begin(), n, buffer);
  if (n < size) buffer[n] = 0;
  return n;
}

}  // namespace orbelune
