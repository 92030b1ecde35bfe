/*
 * Turns the process's command line into launch options, or shows the usage text and returns false.
 * The path is made absolute and copied before the argument array is freed, and the options are
 * changed only after every argument has been accepted.
 */
#include "programs/windows/image_option.h"

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <string>

#include "platform/win32/durable_files_win32.h"

namespace orbelune {

namespace {

constexpr wchar_t kUsage[] =
    L"Usage: orbelune.exe [--image FILE]\n\n"
    L"--image FILE: start with the drive image FILE when it exists, and save the drive to it "
    L"when the program exits.";

std::wstring FullPath(const std::wstring& path) {
  // The sizing call counts the terminating zero, the second call does not, so the resize drops it.
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(written);
  return full;
}

}  // namespace

bool ReadImageOption(LaunchOptions* options, DurableFiles* files) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  // With no argument list to read, the program starts as if no option had been given.
  if (args == nullptr) return true;
  bool good = true;
  std::wstring image;
  for (int i = 1; i < count && good; ++i) {
    // A second --image, or one with no FILE after it, falls through to the refusal.
    if (std::wstring(args[i]) == L"--image" && i + 1 < count && image.empty()) {
      image = FullPath(args[++i]);
      good = !image.empty();
    } else {
      good = false;
    }
  }
  LocalFree(args);
  if (!good) {
    MessageBoxW(nullptr, kUsage, L"Quillmark Orbelune", MB_OK | MB_ICONERROR);
    return false;
  }
  if (!image.empty()) {
    options->ImagePath = Utf8FromWide(image);
    options->SaveImageAtStop = true;
    options->ImageFiles = files;
  }
  return true;
}

}  // namespace orbelune
