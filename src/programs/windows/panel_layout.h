// The control panel's window and controls: names, kinds, places and captions
// in client pixels at 96 DPI. Shared by the window and by the tests that read
// the live window back.
#pragma once

#include <array>
#include <cstdint>

#include "store/store_settings.h"

namespace orbelune {

// AskRunningCopyToShow finds a running copy by this class name and caption together, so a change
// to either keeps old and new copies from finding each other.
inline constexpr char kPanelClassName[] = "TQuillmarkForm";
inline constexpr char kPanelCaption[] = "Quillmark Orbelune";
inline constexpr int kPanelClientWidth = 874;
inline constexpr int kPanelClientHeight = 292;
inline constexpr uint32_t kTimer1IntervalMs = 10000;

// Messages the panel answers itself (WM_APP is 0x8000).
inline constexpr uint32_t kMsgStoreReport = 0x8000;
inline constexpr uint32_t kMsgHidePanel = 0x8001;
// Posted from another process by AskRunningCopyToShow, so both copies must agree on the number.
inline constexpr uint32_t kMsgShowPanel = 0x8002;
// The notification-area icon's own message, outside WM_APP..WM_APP + 2.
inline constexpr uint32_t kMsgTrayIcon = 0x8020;
inline constexpr int kTimer1Id = 1;
// Menu choices and control notifications both arrive as WM_COMMAND, told apart by id alone; these
// must stay clear of the PanelControl values, 101 to 117.
inline constexpr int kMenuShowId = 201;
inline constexpr int kMenuExitId = 202;
inline constexpr int kMenuSaveNowId = 203;

// The values are the child window ids, used by GetDlgItem and in WM_COMMAND.
enum class PanelControl : int {
  kLabel1 = 101,
  kLabel2,
  kEditDriveLetter,
  kLabel3,
  kLabel5,
  kLabel4,
  kSpinEditMax,
  kLabel6,
  kCheckBoxBigBuffer,
  kComboBoxGPU,
  kButtonMount,
  kButtonExit,
  kButtonMinimize,
  kButtonHelp,
  kButtonDefrag,
  kStatusBar1,
  kSpinEditMaxButtons,  // the up-down part of SpinEditMax
};

// Selects the window class and styles in CreateControls, and whether a control is sized by the
// table or by its text.
enum class ControlKind {
  kLabel,
  kAutoSizeLabel,
  kEdit,
  kSpinEdit,
  kCheckBox,
  kCombo,
  kButton,
  kStatusBar
};

// One row of the layout. Places are scaled when used: a width of 276 becomes 414 at 144 DPI.
struct ControlSpec {
  PanelControl id;
  const char* name;
  ControlKind kind;
  int x, y, width, height;  // width and height 0: sized to the text
  const char* text;
  bool visible;
};

// Controls are created in this order, which is also the order the Tab key follows. The up-down has
// no row: it is created with the spin edit and shares its place. SpecOf returns the first row for
// an id it does not find.
inline constexpr std::array<ControlSpec, 16> kPanelControls{{
    {PanelControl::kLabel1, "Label1", ControlKind::kLabel, 13, 16, 289, 25,
     "Quillmark Orbelune version 1.0.1", true},
    {PanelControl::kLabel2, "Label2", ControlKind::kLabel, 13, 54, 90, 25, "Drive letter:", true},
    {PanelControl::kEditDriveLetter, "EditDriveLetter", ControlKind::kEdit, 213, 50, 62, 33, "V",
     true},
    {PanelControl::kLabel3, "Label3", ControlKind::kAutoSizeLabel, 287, 54, 0, 0, "", true},
    {PanelControl::kLabel5, "Label5", ControlKind::kAutoSizeLabel, 13, 92, 0, 0, "", true},
    {PanelControl::kLabel4, "Label4", ControlKind::kLabel, 13, 134, 190, 25,
     "Maximum VRAM usage:", true},
    {PanelControl::kSpinEditMax, "SpinEditMax", ControlKind::kSpinEdit, 213, 130, 62, 33, "97",
     true},
    {PanelControl::kLabel6, "Label6", ControlKind::kLabel, 287, 134, 15, 25, "%", true},
    {PanelControl::kCheckBoxBigBuffer, "CheckBoxBigBuffer", ControlKind::kCheckBox, 13, 172, 367,
     29, "Use a big buffer to reduce load on the GPU", true},
    {PanelControl::kComboBoxGPU, "ComboBoxGPU", ControlKind::kCombo, 528, 160, 38, 33, "Select GPU",
     false},
    {PanelControl::kButtonMount, "ButtonMount", ControlKind::kButton, 13, 208, 276, 40,
     "Mount / Unmount Drive", true},
    {PanelControl::kButtonExit, "ButtonExit", ControlKind::kButton, 298, 208, 276, 40,
     "Exit Program", true},
    {PanelControl::kButtonMinimize, "ButtonMinimize", ControlKind::kButton, 582, 208, 276, 40,
     "Close Control Panel", true},
    {PanelControl::kButtonHelp, "ButtonHelp", ControlKind::kButton, 582, 16, 276, 40,
     "Show Help File", true},
    {PanelControl::kButtonDefrag, "ButtonDefrag", ControlKind::kButton, 582, 160, 276, 40,
     "Defragment Drive", true},
    {PanelControl::kStatusBar1, "StatusBar1", ControlKind::kStatusBar, 0, 256, 874, 36, "", true},
}};

// The same limits bound the arrows and clamp typed or programmed values.
inline constexpr int kSpinEditMin = kMinVramPercent;
inline constexpr int kSpinEditMax = kMaxVramPercent;
inline constexpr char kTrayHint[] = "Quillmark Orbelune";
inline constexpr char kMenuShowCaption[] = "&Show Control Panel";
inline constexpr char kMenuExitCaption[] = "E&xit Orbelune";
inline constexpr char kMenuSaveNowCaption[] = "Save &now";

}  // namespace orbelune
