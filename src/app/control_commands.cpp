#include "app/control_commands.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "store/store_settings.h"

namespace orbelune {

namespace {

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string MountState(TFormVRAM& form, const std::string& mountPoint) {
  if (!form.Binding.DriverReady) return "no drive: the driver library is not loaded";
  return form.Binding.DriveMounted ? "mounted at " + mountPoint : "not mounted";
}

}  // namespace

std::string ControlCommandHelp() {
  return "commands: status, mount, unmount, defrag, stop, save FILE, set max-vram PCT, "
         "set big-buffer on|off";
}

ControlAnswer RunControlCommand(TFormVRAM& form, PanelView& view, const std::string& command,
                                const std::string& deviceLine, const std::string& mountPoint) {
  const std::vector<std::string> w = Words(command);
  ControlAnswer answer;
  auto status = [&] {
    return form.StatusLineNow() + "\n" + deviceLine + "\n" + MountState(form, mountPoint) + "\n" +
           FormatHostMemory(form.HostMemoryNow());
  };
  if (w.size() == 1 && w[0] == "status") {
    answer.Text = status();
  } else if (w.size() == 1 && (w[0] == "mount" || w[0] == "unmount")) {
    const bool wantMounted = w[0] == "mount";
    if (form.Binding.DriveMounted != wantMounted) form.ButtonMountClick();
    answer.ExitStatus = form.Binding.DriveMounted == wantMounted ? 0 : 1;
    answer.Text = MountState(form, mountPoint) + "\n";
  } else if (w.size() == 1 && w[0] == "defrag") {
    form.ButtonDefragClick();
    answer.Text = status();
  } else if (w.size() >= 2 && w[0] == "save") {
    // The path as sent, spaces and all; the client made it absolute, since
    // this copy's working directory means nothing to the user.
    const size_t start = command.find_first_not_of(" \t", command.find("save") + 4);
    const std::string path = start == std::string::npos ? "" : command.substr(start);
    if (path.empty() || path[0] != '/') {
      answer.ExitStatus = 2;
      answer.Text = "save takes an absolute path\n";
    } else {
      answer.ExitStatus = form.SaveImage(path, &answer.Text) ? 0 : 1;
      answer.Text += "\n";
    }
  } else if (w.size() == 1 && w[0] == "stop") {
    form.ButtonExitClick();
    answer.ExitStatus = form.Exiting && !form.ImageSaveFailed() ? 0 : 1;
    answer.Text = form.Exiting ? "stopping\n" : "still running\n";
  } else if (w.size() == 3 && w[0] == "set" && w[1] == "max-vram") {
    char* end = nullptr;
    const long pct = std::strtol(w[2].c_str(), &end, 10);
    if (*end != 0 || !IsVramPercent(pct)) {
      answer.ExitStatus = 2;
      answer.Text = "max-vram takes a whole percentage from " + VramPercentRangeText() + "\n";
    } else {
      view.SetSpinEditMaxValue(static_cast<int32_t>(pct));
      form.SpinEditMaxEditingDone();
      answer.Text = "max-vram " + w[2] + " saved\n";
    }
  } else if (w.size() == 3 && w[0] == "set" && w[1] == "big-buffer" &&
             (w[2] == "on" || w[2] == "off")) {
    const bool on = w[2] == "on";
    if (view.BigBufferChecked() != on) {
      view.SetBigBufferChecked(on);
      form.CheckBoxBigBufferClick();
    }
    answer.Text = "big-buffer " + w[2] + " saved\n";
  } else {
    answer.ExitStatus = 2;
    answer.Text = "unknown command '" + command + "'; " + ControlCommandHelp() + "\n";
  }
  return answer;
}

}  // namespace orbelune
