/*
 * Carries out one text command against the running form and returns an exit status with the text
 * to print. RunControlCommand splits the command into words, picks a branch by word count and
 * leading words, and calls the same form handlers the panel uses. Many of those handlers return
 * nothing, so mount, stop, sleep and wake read their result from the form's state afterwards.
 * Settings pass through the view: the control is set first, then the handler that reads it runs.
 */
#include "app/control_commands.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "defrag/status_line.h"
#include "store/store_settings.h"

namespace orbelune {

namespace {

// Runs of whitespace count as one separator, so no word is ever empty, and blank text gives an
// empty list. Callers must check the size before they index.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The order of the tests decides the answer: a missing driver outranks everything, and the outside
// unmount is mentioned only while the drive is not mounted.
std::string MountState(TFormVRAM& form, const std::string& mountPoint) {
  if (!form.Binding.DriverReady) return "no drive: the driver library is not loaded";
  if (form.Binding.DriveMounted) return "mounted at " + mountPoint;
  if (form.Binding.UnmountedFromOutside)
    return "not mounted: unmounted from outside; the files are kept, and 'orbelune mount' "
           "mounts them at " +
           mountPoint + " again";
  return "not mounted";
}

// The status line's facts for scripts, on one line.
std::string StatusJson(TFormVRAM& form, const std::string& device, const std::string& mountPoint) {
  const VramStore& store = form.Store;
  std::string storeError = "null";
  if (!form.StoreErrorText.empty()) {
    // Without the status bar's margin.
    const size_t start = form.StoreErrorText.find_first_not_of(' ');
    storeError = JsonString(start == std::string::npos ? "" : form.StoreErrorText.substr(start));
  }
  auto flag = [](bool on) { return on ? "true" : "false"; };
  // The opening bracket is already in the string, so a size above 1 means a name came before and a
  // comma is due. Names a and b give ["a","b" here; the closing bracket is added in the return
  // below.
  std::string lost = "[";
  for (const std::string& name : form.LostFiles)
    lost += (lost.size() > 1 ? "," : "") + JsonString(name);
  std::string rolledBack = "[";
  for (const std::string& name : form.RolledBackFiles)
    rolledBack += (rolledBack.size() > 1 ? "," : "") + JsonString(name);
  // Fragmentation is the number of free extents beyond the first: 3 extents give 2, and a full
  // store with 0 extents is held at 0 rather than -1. AccessCount is read without a reset, so
  // polling does not disturb the period RefreshStatus measures. HostMemoryJson is joined with no
  // comma in between, so its text has to bring its own.
  return std::string("{\"running\":true") +
         ",\"free_bytes\":" + std::to_string(form.Tree.FreeBytes()) +
         ",\"total_bytes\":" + std::to_string(store.Capacity()) +
         ",\"fragmentation\":" + std::to_string(std::max(store.FreeExtentCount() - 1, 0)) +
         ",\"gpu_load\":" + FormatGpuLoad(store.AccessCount.load()) +
         ",\"device\":" + JsonString(device) + ",\"mount_point\":" + JsonString(mountPoint) +
         ",\"driver_loaded\":" + flag(form.Binding.DriverReady) +
         ",\"mounted\":" + flag(form.Binding.DriveMounted) +
         ",\"unmounted_from_outside\":" + flag(form.Binding.UnmountedFromOutside) +
         ",\"device_lost\":" + flag(store.DeviceIsLost()) +
         ",\"device_loss\":" + (store.DeviceIsLost() ? JsonString(store.LossReason()) : "null") +
         ",\"lost_files\":" + lost + "],\"rolled_back_files\":" + rolledBack +
         "],\"store_error\":" + storeError + HostMemoryJson(form.HostMemoryNow()) + "}\n";
}

}  // namespace

// Also ends the answer to an unknown command. The sleep and wake commands are accepted but not
// listed here.
std::string ControlCommandHelp() {
  return "commands: status [--json], mount, unmount, defrag [--force], stop, save [FILE], set "
         "max-vram PCT, "
         "set big-buffer on|off";
}

// Uses the same running key as StatusJson, so a script can test one key in either case; the error
// key is there only when there is an error to tell.
std::string NotRunningJson(const std::string& error) {
  if (error.empty()) return "{\"running\":false}\n";
  return "{\"running\":false,\"error\":" + JsonString(error) + "}\n";
}

std::string JsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters in the test below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;  // UTF-8 passes as it is
    }
  }
  return out + "\"";
}

ControlAnswer RunControlCommand(TFormVRAM& form, PanelView& view, const std::string& command,
                                const std::string& device, const std::string& mountPoint) {
  const std::vector<std::string> w = Words(command);
  ControlAnswer answer;
  // Built when called, not here, so a branch that calls it after its handler reports the state the
  // handler left.
  auto status = [&] {
    return form.StatusLineNow() + "\ndevice: " + device + "\n" + MountState(form, mountPoint) +
           "\n" + FormatHostMemory(form.HostMemoryNow());
  };
  if (w.size() == 1 && w[0] == "status") {
    answer.Text = status();
  } else if (w.size() == 2 && w[0] == "status" && w[1] == "--json") {
    answer.Text = StatusJson(form, device, mountPoint);
  } else if (w.size() == 1 && (w[0] == "mount" || w[0] == "unmount")) {
    const bool wantMounted = w[0] == "mount";
    // The handler only toggles, so it must not run when the state is already the wanted one: a
    // second mount would unmount. Such a repeat succeeds without doing anything.
    if (form.Binding.DriveMounted != wantMounted) form.ToggleMount();
    answer.ExitStatus = form.Binding.DriveMounted == wantMounted ? 0 : 1;
    answer.Text = MountState(form, mountPoint) + "\n";
  } else if (!w.empty() && w[0] == "defrag" &&
             (w.size() == 1 || (w.size() == 2 && w[1] == "--force"))) {
    // Every file open on the drive fails once it is unmounted: that takes
    // the user's word.
    const size_t open = w.size() == 1 && form.DefragUnmounts() ? form.OpenItemsNow() : 0;
    // The count is above 0 only for a plain defrag that would unmount the drive; with --force, or
    // with nothing to unmount, it is 0 and the work goes ahead.
    if (open > 0) {
      answer.ExitStatus = 1;
      answer.Text = std::to_string(open) + (open == 1 ? " file is" : " files are") +
                    " open on the drive. Defragmenting unmounts it, and every open file "
                    "fails from then on; close them, or run 'orbelune defrag --force'.\n";
    } else {
      form.ButtonDefragClick();
      answer.Text = status();
    }
  } else if (w.size() == 1 && w[0] == "save") {
    // The drive's own image, adding what changed since its last save.
    const std::string path = form.DriveImagePath();
    if (path.empty()) {
      answer.ExitStatus = 2;
      answer.Text = "save takes a file: the drive runs without --image\n";
    } else {
      answer.ExitStatus = form.SaveImage(path, &answer.Text) ? 0 : 1;
      answer.Text += "\n";
    }
  } else if (w.size() >= 2 && w[0] == "save") {
    // The path as sent, spaces and all; the client made it absolute, since
    // this copy's working directory means nothing to the user.
    const size_t start = command.find_first_not_of(" \t", command.find("save") + 4);
    // For "save /a b.img" the search starts at 4, just past the word save, and finds 5, so the
    // path is "/a b.img". Joining the words again would lose repeated spaces.
    const std::string path = start == std::string::npos ? "" : command.substr(start);
    if (path.empty() || path[0] != '/') {
      answer.ExitStatus = 2;
      answer.Text = "save takes an absolute path\n";
    } else {
      answer.ExitStatus = form.SaveImage(path, &answer.Text) ? 0 : 1;
      answer.Text += "\n";
    }
  } else if (w.size() == 1 && (w[0] == "sleep" || w[0] == "wake")) {
    // From the system's sleep hook: save before, check the device after.
    if (w[0] == "sleep") {
      form.PrepareForSleep();
    } else {
      form.ResumedFromSleep();
    }
    // A loss first noticed on wake answers 1, because WatchDevice leaves its first recovery try to
    // a later call.
    answer.ExitStatus = form.Store.DeviceIsLost() ? 1 : 0;
    answer.Text = status() + "\n";
  } else if (w.size() == 1 && w[0] == "stop") {
    form.ButtonExitClick();
    // Exiting stays false when the exit question is declined. A failed image save also gives 1,
    // although the program is stopping.
    answer.ExitStatus = form.Exiting && !form.ImageSaveFailed() ? 0 : 1;
    answer.Text = form.Exiting ? "stopping\n" : "still running\n";
  } else if (w.size() == 3 && w[0] == "set" && w[1] == "max-vram") {
    char* end = nullptr;
    const long pct = std::strtol(w[2].c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "50%" leaves end at the percent sign
    // and is refused.
    if (*end != 0 || !IsVramPercent(pct)) {
      answer.ExitStatus = 2;
      answer.Text = "max-vram takes a whole percentage from " + VramPercentRangeText() + "\n";
    } else {
      // The handler takes its value from the view, so this has to come first.
      view.SetSpinEditMaxValue(static_cast<int32_t>(pct));
      form.SpinEditMaxEditingDone();
      answer.Text = "max-vram " + w[2] + " saved\n";
    }
  } else if (w.size() == 3 && w[0] == "set" && w[1] == "big-buffer" &&
             (w[2] == "on" || w[2] == "off")) {
    const bool on = w[2] == "on";
    // CheckBoxBigBufferClick saves without comparing, unlike the max-vram handler, so an unchanged
    // value is filtered out here.
    if (view.BigBufferChecked() != on) {
      view.SetBigBufferChecked(on);
      form.CheckBoxBigBufferClick();
    }
    answer.Text = "big-buffer " + w[2] + " saved\n";
  } else {
    // Known commands with a wrong number of words, such as "stop now", and an empty command end
    // here too.
    answer.ExitStatus = 2;
    answer.Text = "unknown command '" + command + "'; " + ControlCommandHelp() + "\n";
  }
  return answer;
}

}  // namespace orbelune
