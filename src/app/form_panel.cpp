// The panel's own handlers: hide and show, help, window messages, the status
// refresh and the defragment button.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/form_vram.h"
#include "defrag/defragmenter.h"
#include "defrag/status_line.h"

namespace orbelune {

// True means the message was dealt with here. WM_APP carries a store report: its kind in wParam,
// its code in lParam.
bool TFormVRAM::WndProc(uint32_t message, uint64_t wParam, int64_t lParam) {
  switch (message) {
    case WM_APP:
      NoteStoreReport(wParam, static_cast<int32_t>(lParam));
      return true;
    case kWmPowerBroadcast:
      // The save runs to its end before this returns.
      if (wParam == kPbtApmSuspend) PrepareForSleep();
      if (wParam == kPbtApmResumeAutomatic) ResumedFromSleep();
      return false;  // the system's default answer stands
    case WM_APP + 1:
      ButtonMinimizeClick();
      return true;
    case WM_APP + 2:
      ShowPanel();
      return true;
    default:
      return false;
  }
}

// A newer report replaces the older text, and an unknown one leaves it alone. StatusJson strips
// the leading space.
void TFormVRAM::NoteStoreReport(uint64_t report, int32_t code) {
  if (report == kReportWriteBackFailed)
    StoreErrorText = " Error write vram: " + std::to_string(code);
  else if (report == kReportFetchFailed)
    StoreErrorText = " Error read vram: " + std::to_string(code);
  else if (report == kReportDeviceLost)
    StoreErrorText = " Device lost: " + Store.LossReason();
}

// Also reached from FormClose, so closing the panel only hides it unless the program is exiting.
void TFormVRAM::ButtonMinimizeClick() {
  if (!view_.PanelVisible()) return;
  view_.SetPanelVisible(false);
  FormHide();
}

void TFormVRAM::ShowPanel() {
  if (!view_.PanelVisible()) {
    view_.SetPanelVisible(true);
    FormShow();
  }
  view_.BringToFront();
}

// The tray message is shown once per user, since the flag is stored with the settings. Both flags
// must be set before SaveSettings, which does nothing without SettingsChanged and writes
// ToldAboutTray0 only when it is true.
void TFormVRAM::FormHide() {
  if (Exiting || ToldAboutTray) return;
  view_.ShowMessage(kTrayMessage);
  SettingsChanged = true;
  ToldAboutTray = true;
  SaveSettings();
}

void TFormVRAM::FormShow() {
  // From now on the handlers of start-only settings tell the user that a restart is needed.
  PanelShown = true;
  RefreshStatus();
}

void TFormVRAM::ButtonHelpClick() {
  view_.OpenDocument(HelpFilePath);
}

void TFormVRAM::ToggleMount() {
  Binding.ToggleMount();
}

void TFormVRAM::RefreshStatus() {
  // Must come first: it can set or clear StoreErrorText, which decides below what is shown.
  WatchDevice();
  Tree.CoarseNow = os_.SystemTimeAsFileTime();
  const uint64_t freeBytes = Tree.FreeBytes();
  const int32_t extents = Store.FreeExtentCount();
  // Read and restart the period in one step so no lookup is lost.
  const int32_t lookups = Store.AccessCount.exchange(0);
  // An error takes the place of both texts, even while the panel is hidden.
  if (!StoreErrorText.empty()) {
    view_.SetStatusText(StoreErrorText);
    view_.SetTrayHint(StoreErrorText);
    return;
  }
  if (view_.PanelVisible())
    view_.SetStatusText(FormatStatusLine(freeBytes, Store.ChunkCount, extents, lookups));
  view_.SetTrayHint(PanelSaveNote.empty() ? FormatTrayHint(freeBytes)
                                          : FormatTrayHint(freeBytes) + "\n" + PanelSaveNote);
}

std::string TFormVRAM::StatusLineNow() const {
  if (!StoreErrorText.empty()) return StoreErrorText;
  // Reads the lookup count without restarting the period, which is left to RefreshStatus.
  return FormatStatusLine(Tree.FreeBytes(), Store.ChunkCount, Store.FreeExtentCount(),
                          Store.AccessCount.load());
}

HostMemoryFigures TFormVRAM::HostMemoryNow() const {
  const uint64_t written = options_.DeviceWrittenBytes ? options_.DeviceWrittenBytes() : 0;
  return MeasureHostMemory(Store, Tree, os_, written);
}

// Keep the limit of 2 in step with ButtonDefragClick: RunControlCommand relies on this to know
// whether open files are at risk.
bool TFormVRAM::DefragUnmounts() const {
  return Binding.DriveMounted && Store.FreeExtentCount() >= 2;
}

size_t TFormVRAM::OpenItemsNow() {
  // Requests change the tree while the drive is mounted; handle counts
  // change only under the exclusive lock.
  std::shared_lock<std::shared_mutex> guard(DriveVolume.Lock);
  return Tree.OpenItemCount();
}

void TFormVRAM::ButtonDefragClick() {
  // With no free extent or just one, there is nothing to join.
  if (Store.FreeExtentCount() < 2) {
    view_.ShowMessage(kNotFragmented);
    return;
  }
  // Remembered because the toggle below changes DriveMounted; a drive that was not mounted before
  // stays unmounted afterwards.
  const bool wasMounted = DefragUnmounts();
  if (wasMounted) {
    if (!view_.AskOkCancel(kDefragCaption, kDefragText)) return;
    Binding.ToggleMount();
    // Refused: the store moves only while nothing is mounted.
    if (Binding.DriveMounted) return;
  }
  // A failure is only reported, so the drive is still mounted again below.
  if (CompactStore(Tree) != STATUS_SUCCESS) view_.ShowMessage(kDefragFailed);
  if (wasMounted) Binding.ToggleMount();
  RefreshStatus();
}

}  // namespace orbelune
