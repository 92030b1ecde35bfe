/*
 * Keeps named integer and string settings in a text file behind an open, read, write and close
 * interface, and reports the running program's own path. Opening a key loads the whole file into
 * values_; reads answer from that map, and each write changes the map and then rewrites the file.
 * open_ points at one of the two path members while a key is open, and reads and writes are
 * refused when it is null. Only the per-user file is ever written.
 */
#include "platform/posix/settings_file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace orbelune {

namespace {

// "/a/b" gives "/a", a bare name gives ".", and "/a" gives an empty string, which MakeDirectories
// accepts as already present.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates each missing directory of `dir`; new ones are private to the user.
bool MakeDirectories(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return true;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Parents come first, because mkdir makes only the last component of a path.
  if (!MakeDirectories(Parent(dir))) return false;
  // EEXIST counts as success: another process may have made the directory since the stat above.
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

SettingsFile::SettingsFile(std::string userFile, std::string machineFile)
    : userFile_(std::move(userFile)), machineFile_(std::move(machineFile)) {}

std::string SettingsFile::DefaultUserFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // Only an absolute path is taken; an unset, empty or relative value falls back to the home
  // directory.
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : ".") + "/.config";
  }
  return base + "/orbelune/settings";
}

// Null for any key but kSettingsKey. The pointer is to a member, so it holds for as long as this
// object does.
const std::string* SettingsFile::FileOf(SettingsRoot root, const std::string& key) const {
  if (key != kSettingsKey) return nullptr;
  return root == SettingsRoot::kCurrentUser ? &userFile_ : &machineFile_;
}

bool SettingsFile::KeyExists(SettingsRoot root, const std::string& key) {
  const std::string* file = FileOf(root, key);
  return file != nullptr && FileExists(*file);
}

bool SettingsFile::CreateKey(SettingsRoot root, const std::string& key) {
  if (root != SettingsRoot::kCurrentUser || FileOf(root, key) == nullptr) return false;
  if (FileExists(userFile_)) return true;
  // Creating the file means storing an empty map, so this borrows values_ and open_ and leaves no
  // key open afterwards.
  values_.clear();
  open_ = &userFile_;
  const bool stored = Store();
  open_ = nullptr;
  return stored;
}

bool SettingsFile::Load(const std::string& file) {
  values_.clear();
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so a string value may itself contain more of them. When a name
    // appears twice, the later valid line wins.
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = line.substr(0, eq);
    const std::string rest = line.substr(eq + 1);
    if (rest.rfind("dword:", 0) == 0) {
      char* end = nullptr;
      // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject
      // a good number.
      errno = 0;
      const long long v = std::strtoll(rest.c_str() + 6, &end, 10);
      // The digits must fill the rest of the line and fit 32 bits: "dword:12" is kept, while
      // "dword:", "dword:12x" and "dword:2147483648" are skipped.
      if (errno == 0 && end != rest.c_str() + 6 && *end == 0 && v >= INT32_MIN && v <= INT32_MAX)
        values_[name] = static_cast<int32_t>(v);
    } else if (rest.rfind("sz:", 0) == 0) {
      values_[name] = Utf16FromUtf8Replacing(rest.substr(3));
    }
  }
  return true;
}

// Written whole to a private temporary file and renamed over the old one, so
// a crash leaves either the old settings or the new ones.
bool SettingsFile::Store() {
  if (open_ == nullptr || !MakeDirectories(Parent(*open_))) return false;
  std::ostringstream text;
  text << "# Orbelune settings, rewritten whenever a setting changes.\n";
  for (const auto& [name, value] : values_) {
    // The tag follows the type held, so Load brings each value back as the same type.
    if (const int32_t* i = std::get_if<int32_t>(&value))
      text << name << "=dword:" << *i << "\n";
    else
      text << name << "=sz:" << Utf8FromUtf16(std::get<std::u16string>(value)) << "\n";
  }
  const std::string body = text.str();
  const std::string temp = *open_ + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  // Synced before the rename, so that the final name never refers to data still waiting to be
  // written. The call stands before "&& ok" so that it runs even after a failed write; close below
  // needs the same order to free the descriptor.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), open_->c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool SettingsFile::OpenKeyReadOnly(SettingsRoot root, const std::string& key) {
  const std::string* file = FileOf(root, key);
  if (file == nullptr || !FileExists(*file) || !Load(*file)) return false;
  open_ = file;
  writable_ = false;
  return true;
}

bool SettingsFile::OpenKeyForWrite(SettingsRoot root, const std::string& key) {
  const std::string* file = FileOf(root, key);
  if (file == nullptr || root != SettingsRoot::kCurrentUser) return false;
  if (FileExists(*file)) {
    // An existing file that can't be read refuses the open; starting from an empty map would let
    // the next write replace all its settings.
    if (!Load(*file)) return false;
  } else {
    // A missing file opens as an empty key, and the first write creates it.
    values_.clear();
  }
  open_ = file;
  writable_ = true;
  return true;
}

void SettingsFile::CloseKey() {
  open_ = nullptr;
  writable_ = false;
  values_.clear();
}

bool SettingsFile::ValueExists(const std::string& name) {
  return open_ != nullptr && values_.count(name) != 0;
}

std::optional<int32_t> SettingsFile::ReadInteger(const std::string& name) {
  auto it = values_.find(name);
  if (open_ == nullptr || it == values_.end()) return std::nullopt;
  // A value of the other type reads as absent; nothing is converted.
  if (const int32_t* i = std::get_if<int32_t>(&it->second)) return *i;
  return std::nullopt;
}

std::optional<std::u16string> SettingsFile::ReadString(const std::string& name) {
  auto it = values_.find(name);
  if (open_ == nullptr || it == values_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::u16string>(&it->second)) return *s;
  return std::nullopt;
}

bool SettingsFile::WriteInteger(const std::string& name, int32_t value) {
  if (open_ == nullptr || !writable_) return false;
  values_[name] = value;
  return Store();
}

bool SettingsFile::WriteString(const std::string& name, const std::u16string& value) {
  if (open_ == nullptr || !writable_) return false;
  values_[name] = value;
  return Store();
}

uint32_t PosixProgramPath::ModuleFileName(char16_t* buffer, uint32_t size) {
  char path[PATH_MAX];
  // readlink adds no terminator, so the length it returns is what bounds the path below.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return 0;
  const std::u16string wide =
      Utf16FromUtf8Replacing(std::string_view(path, static_cast<size_t>(n)));
  // A path of 10 units in a buffer of 8 copies 8, returns 8 and has no terminator; in a buffer of
  // 11 it returns 10 and is terminated. A result equal to size therefore means there was no room
  // for the terminator.
  const uint32_t copied = static_cast<uint32_t>(std::min<size_t>(wide.size(), size));
  std::copy_n(wide.begin(), copied, buffer);
  if (copied < size) buffer[copied] = 0;
  return copied;
}

}  // namespace orbelune
