/*
 * The registry helpers work on one fixed subkey, under the machine's or the current user's root.
 * Those that open a key close it before returning, so no handle is kept between calls. Writing
 * creates an absent key, while reading gives no value for it.
 */
#include "tests/win32/win_probe.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace orbelune::test {
namespace {

HKEY Root(bool machine) {
  return machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}
constexpr wchar_t kKey[] = L"Software\\QLKVRAM";

std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

}  // namespace

bool ModuleLoaded(const std::string& path) {
  // This lookup adds no reference, so asking does not keep the module loaded.
  return GetModuleHandleA(path.c_str()) != nullptr;
}

void RawDeleteKeys() {
  // Results are ignored because a key may well be absent, as before a first test.
  RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
}

bool RawKeyExists(bool machine) {
  HKEY key;
  if (RegOpenKeyExW(Root(machine), kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

void RawWrite(bool machine, const std::string& name, const RawValue& value) {
  HKEY key;
  if (RegCreateKeyExW(Root(machine), kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return;
  }
  if (value.type == REG_DWORD) {
    RegSetValueExW(key, Wide(name).c_str(), 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&value.number), sizeof(value.number));
  } else {
    const std::wstring text(value.text.begin(), value.text.end());
    // The size is in bytes and includes the terminator: "V" is stored as (1 + 1) * 2 = 4 bytes.
    RegSetValueExW(key, Wide(name).c_str(), 0, value.type,
                   reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(key);
}

std::optional<RawValue> RawRead(const std::string& name) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  wchar_t data[512] = {};
  // One zeroed character is held back so the text is always terminated; a value over 1022 bytes
  // fails the query and reads as missing.
  DWORD size = sizeof(data) - sizeof(wchar_t);
  const LSTATUS status = RegQueryValueExW(key, Wide(name).c_str(), nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  RawValue value;
  value.type = type;
  if (type == REG_DWORD) {
    std::memcpy(&value.number, data, sizeof(value.number));
  } else {
    value.text = std::u16string(data, data + wcslen(data));
  }
  return value;
}

}  // namespace orbelune::test
