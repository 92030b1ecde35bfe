/*
 * Turns the panel's label, button, edit and status calls into reads and writes of control text,
 * converting between the UTF-16 used for drive letters and the window's UTF-8.
 */
#include "programs/windows/win_panel_view.h"

#include <windows.h>

#include "core/text.h"

namespace orbelune {

void WinPanelView::SetDeviceLabel(const std::string& text) {
  window_.SetText(PanelControl::kLabel5, text);
}

void WinPanelView::SetMountButtonCaption(const std::string& text) {
  window_.SetText(PanelControl::kButtonMount, text);
}

void WinPanelView::SetDriveLetterNote(const std::string& text) {
  window_.SetText(PanelControl::kLabel3, text);
}

// Nothing is checked here: an edit holding "R" gives "R:\", and an empty one gives just ":\".
std::u16string WinPanelView::MountPointFromPanel() {
  return DriveLetterText() + u":\\";
}

std::u16string WinPanelView::DriveLetterText() {
  return Utf16FromUtf8Replacing(window_.Text(PanelControl::kEditDriveLetter));
}

void WinPanelView::SetDriveLetterText(const std::u16string& text) {
  window_.SetText(PanelControl::kEditDriveLetter, Utf8FromUtf16(text));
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

// Only queues the quit request and returns at once; PanelWindow::Run later ends with exitCode.
void WinPanelView::QuitEventLoop(int exitCode) {
  PostQuitMessage(exitCode);
}

}  // namespace orbelune
