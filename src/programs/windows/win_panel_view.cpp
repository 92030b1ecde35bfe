#include "programs/windows/win_panel_view.h"

#include <windows.h>

namespace orbelune {
namespace {

// The panel's texts that come from the core are ASCII; UTF-16 ones are
// handed over through UTF-8.
std::string ToUtf8(const std::u16string& text) {
  if (text.empty()) return {};
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::u16string FromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      reinterpret_cast<wchar_t*>(out.data()), n);
  return out;
}

}  // namespace

void WinPanelView::SetDeviceLabel(const std::string& text) {
  window_.SetText(PanelControl::kLabel5, text);
}

void WinPanelView::SetMountButtonCaption(const std::string& text) {
  window_.SetText(PanelControl::kButtonMount, text);
}

void WinPanelView::SetDriveLetterNote(const std::string& text) {
  window_.SetText(PanelControl::kLabel3, text);
}

std::u16string WinPanelView::MountPointFromPanel() {
  return DriveLetterText() + u":\\";
}

std::u16string WinPanelView::DriveLetterText() {
  return FromUtf8(window_.Text(PanelControl::kEditDriveLetter));
}

void WinPanelView::SetDriveLetterText(const std::u16string& text) {
  window_.SetText(PanelControl::kEditDriveLetter, ToUtf8(text));
}

void WinPanelView::SetStatusText(const std::string& text) {
  window_.SetText(PanelControl::kStatusBar1, text);
}

void WinPanelView::SetPanelVisible(bool visible) {
  if (visible) {
    window_.ShowPanel();
  } else {
    window_.HidePanel();
  }
}

void WinPanelView::QuitEventLoop(int exitCode) {
  PostQuitMessage(exitCode);
}

}  // namespace orbelune
