/*
 * Keeps settings in the Windows registry and wraps two small Win32 queries. A registry object
 * holds at most one open key: both opening calls close the previous one first, and the value
 * methods work on whichever key is open. With none open they report failure or no value without
 * calling the registry. KeyExists and CreateKey use a handle of their own and leave the open key
 * alone.
 */
#include "platform/win32/settings_win32.h"

#include <windows.h>

#include <vector>

namespace orbelune {
namespace {

// Any root other than kCurrentUser lands in HKEY_LOCAL_MACHINE, where an ordinary process is
// usually refused write access.
HKEY RootKey(SettingsRoot root) {
  return root == SettingsRoot::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Key paths are written as from the root ("\Software\..."); the registry
// calls want them without the leading backslash.
std::wstring SubKey(const std::string& key) {
  // Strips every leading backslash, so "\\Software\X" and "\Software\X" both give "Software\X".
  size_t start = 0;
  while (start < key.size() && key[start] == '\\') ++start;
  return std::wstring(key.begin() + static_cast<std::ptrdiff_t>(start), key.end());
}

// Widens char by char with no code page conversion, which suits ASCII names.
std::wstring ValueName(const std::string& name) {
  return std::wstring(name.begin(), name.end());
}

}  // namespace

Win32Registry::~Win32Registry() {
  CloseKey();
}

bool Win32Registry::KeyExists(SettingsRoot root, const std::string& key) {
  HKEY probe = nullptr;
  // False covers any failure, a refused access as well as a missing key.
  if (RegOpenKeyExW(RootKey(root), SubKey(key).c_str(), 0, KEY_READ, &probe) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(probe);
  return true;
}

bool Win32Registry::CreateKey(SettingsRoot root, const std::string& key) {
  HKEY created = nullptr;
  // Succeeds for a key that already exists too, and leaves its values as they are.
  if (RegCreateKeyExW(RootKey(root), SubKey(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &created, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(created);
  return true;
}

bool Win32Registry::OpenKeyReadOnly(SettingsRoot root, const std::string& key) {
  // Closing first means a failed open leaves no key at all, so later reads cannot return values of
  // the previous key.
  CloseKey();
  HKEY opened = nullptr;
  if (RegOpenKeyExW(RootKey(root), SubKey(key).c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
    return false;
  }
  key_ = opened;
  return true;
}

bool Win32Registry::OpenKeyForWrite(SettingsRoot root, const std::string& key) {
  CloseKey();
  HKEY opened = nullptr;
  // Unlike OpenKeyReadOnly, this creates a missing key.
  if (RegCreateKeyExW(RootKey(root), SubKey(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &opened, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  key_ = opened;
  return true;
}

void Win32Registry::CloseKey() {
  if (key_ != nullptr) RegCloseKey(static_cast<HKEY>(key_));
  // The reset makes a second call, or the destructor after a call, do nothing.
  key_ = nullptr;
}

bool Win32Registry::ValueExists(const std::string& name) {
  // Asks for neither type nor data, so a value of any type counts, even one that ReadInteger then
  // rejects.
  return key_ != nullptr && RegQueryValueExW(static_cast<HKEY>(key_), ValueName(name).c_str(),
                                             nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::optional<int32_t> Win32Registry::ReadInteger(const std::string& name) {
  if (key_ == nullptr) return std::nullopt;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(static_cast<HKEY>(key_), ValueName(name).c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return std::nullopt;
  }
  // Keeps the bits: a stored 0xFFFFFFFF reads as -1, and WriteInteger stores -1 that way.
  return static_cast<int32_t>(value);
}

std::optional<std::u16string> Win32Registry::ReadString(const std::string& name) {
  if (key_ == nullptr) return std::nullopt;
  const std::wstring value_name = ValueName(name);
  DWORD type = 0;
  DWORD size = 0;
  // The first call fetches only the type and the size in bytes.
  if (RegQueryValueExW(static_cast<HKEY>(key_), value_name.c_str(), nullptr, &type, nullptr,
                       &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  // Stored text need not end with a zero: read into a buffer with room for one.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  // The type is checked again because the value may change between the two calls; one that has
  // outgrown the buffer fails here.
  if (RegQueryValueExW(static_cast<HKEY>(key_), value_name.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(text.data()), &got) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  // Bytes to characters: "ab" stored with its zero gives 6 bytes, so 3, and the loop cuts that to
  // 2. Without a zero the full length stands.
  size_t length = got / sizeof(wchar_t);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == L'\0') {
      length = i;
      break;
    }
  }
  return std::u16string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
}

bool Win32Registry::WriteInteger(const std::string& name, int32_t value) {
  if (key_ == nullptr) return false;
  const DWORD data = static_cast<DWORD>(value);
  return RegSetValueExW(static_cast<HKEY>(key_), ValueName(name).c_str(), 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&data), sizeof(data)) == ERROR_SUCCESS;
}

bool Win32Registry::WriteString(const std::string& name, const std::u16string& value) {
  if (key_ == nullptr) return false;
  const std::wstring data(value.begin(), value.end());
  // The size is in bytes and includes the closing zero: "ab" is written as 6. ReadString stops at
  // a zero inside the text.
  return RegSetValueExW(static_cast<HKEY>(key_), ValueName(name).c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

uint32_t Win32DriveProbe::DriveType(const char* rootPath) {
  return GetDriveTypeA(rootPath);
}

uint32_t Win32ProgramPath::ModuleFileName(char16_t* buffer, uint32_t size) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  // A null module means the running executable. The size counts characters, and a result equal to
  // it means the path was cut short.
  return GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer), size);
}

}  // namespace orbelune
