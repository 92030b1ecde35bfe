// Loading and saving the user's settings, and the handlers of the settings
// controls.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/form_vram.h"
#include "core/text.h"
#include "store/store_settings.h"

namespace orbelune {

namespace {

constexpr char16_t kDefaultLetter = u'V';
constexpr uint32_t kModulePathUnits = 255;
constexpr int32_t kDefaultImageSaveSeconds = 5 * 60;

bool DrivePresent(DriveProbe& drives, char16_t letter) {
  const char root[4] = {static_cast<char>(letter), ':', '\\', 0};
  return drives.DriveType(root) >= 2;
}

}  // namespace

void TFormVRAM::LoadSettings() {
  SettingsChanged = true;
  ProgramDir.assign(1, u'.');

  if (!settings_.KeyExists(SettingsRoot::kCurrentUser, kSettingsKey)) {
    settings_.CreateKey(SettingsRoot::kCurrentUser, kSettingsKey);
  } else if (settings_.OpenKeyReadOnly(SettingsRoot::kCurrentUser, kSettingsKey)) {
    SettingsChanged = false;
    ToldAboutTray = settings_.ReadInteger("ToldAboutTray0") == 1;
    view_.SetBigBufferChecked(settings_.ReadInteger("BigBuffer") == 1);
    // Values outside the spin edit's range are brought to its nearest end.
    view_.SetSpinEditMaxValue(
        std::clamp(settings_.ReadInteger("MAXVRAM").value_or(kDefaultVramPercent), kMinVramPercent,
                   kMaxVramPercent));
    view_.SetDriveLetterText(settings_.ReadString("Drive").value_or(std::u16string(1, u'V')));
    Store.GpuIndex = settings_.ReadInteger("GPU").value_or(0);
    if (options_.ImageFromSettings) LoadImageSettings();
    settings_.CloseKey();
    EditDriveLetterEditingDone();
  }

  if (settings_.OpenKeyReadOnly(SettingsRoot::kLocalMachine, kSettingsKey)) {
    ProgramDir = settings_.ReadString("PathQLKVRAM").value_or(u"");
    settings_.CloseKey();
  }

  std::vector<char16_t> buffer(kModulePathUnits + 1, 0);
  const uint32_t n = path_.ModuleFileName(buffer.data(), kModulePathUnits);
  if (n < kModulePathUnits) {
    const char16_t separator = path_.Separator();
    uint32_t cut = n;
    while (cut > 0 && buffer[cut - 1] != separator) --cut;
    ProgramDir = cut > 0 ? std::u16string(buffer.data(), cut - 1) : std::u16string();
  }
  HelpFilePath = ProgramDir;
  HelpFilePath.push_back(path_.Separator());
  HelpFilePath.append(u"readme.txt");
}

// On the open settings key. A command line's image wins over the stored one;
// the interval applies to either. Negative intervals count as off.
void TFormVRAM::LoadImageSettings() {
  if (options_.ImagePath.empty()) {
    const std::u16string stored = settings_.ReadString("ImageFile").value_or(u"");
    if (stored.empty()) return;
    options_.ImagePath = Utf8FromUtf16(stored);
    options_.SaveImageAtStop = true;
  }
  const int32_t seconds =
      settings_.ReadInteger("ImageSaveSeconds").value_or(kDefaultImageSaveSeconds);
  options_.SaveEveryMs = seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : 0;
}

void TFormVRAM::SaveSettings() {
  if (!SettingsChanged) return;
  if (settings_.OpenKeyForWrite(SettingsRoot::kCurrentUser, kSettingsKey)) {
    if (ToldAboutTray) settings_.WriteInteger("ToldAboutTray0", 1);
    settings_.WriteInteger("BigBuffer", view_.BigBufferChecked() ? 1 : 0);
    settings_.WriteInteger("MAXVRAM", view_.SpinEditMaxValue());
    settings_.WriteInteger("GPU", Store.GpuIndex);
    settings_.WriteString("Drive", view_.DriveLetterText());
    settings_.CloseKey();
  }
  SettingsChanged = false;
}

void TFormVRAM::EditDriveLetterEditingDone() {
  const std::u16string text = view_.DriveLetterText();
  char16_t c = text.empty() ? kDefaultLetter : UpperAscii(text.substr(0, 1))[0];
  // Only A to Z name a drive; anything else starts over from the default.
  if (c < u'A' || c > u'Z') c = kDefaultLetter;
  view_.SetDriveLetterText(std::u16string(1, c));

  if (Binding.DriveMounted && c == Binding.MountPointText[0]) return;

  while (DrivePresent(drives_, c) && c < u'Z') ++c;
  if (DrivePresent(drives_, c)) {
    c = u'A';
    while (DrivePresent(drives_, c) && c < u'Z') ++c;
  }
  view_.SetDriveLetterText(std::u16string(1, c));
  if (Binding.DriveMounted) view_.SetDriveLetterNote(kRemountNote);
  SettingsChanged = true;
  SaveSettings();
}

void TFormVRAM::CheckBoxBigBufferClick() {
  if (PanelShown) view_.ShowMessage(kRestartMessage);
  SettingsChanged = true;
  SaveSettings();
}

void TFormVRAM::SpinEditMaxEditingDone() {
  ApplyStartSetting(view_.SpinEditMaxValue(), &Store.MaxVramPercent);
}

// The GPU list is never filled in the panel, so users cannot reach this.
void TFormVRAM::ComboBoxGPUEditingDone() {
  ApplyStartSetting(view_.GpuSelectedIndex(), &Store.GpuIndex);
}

// A setting read only at start: compared with the last value taken, noted
// as needing a restart once the panel is up, then saved.
void TFormVRAM::ApplyStartSetting(int32_t value, int32_t* current) {
  if (value == *current) return;
  if (PanelShown) view_.ShowMessage(kRestartMessage);
  *current = value;
  SettingsChanged = true;
  SaveSettings();
}

}  // namespace orbelune
