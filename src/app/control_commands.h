// The commands a second copy of the program sends to the running one (the
// Linux program's control socket), carried out with the panel's own handlers.
// Main thread only.
#pragma once

#include <string>

#include "app/form_vram.h"

namespace orbelune {

struct ControlAnswer {
  int ExitStatus = 0;  // for the asking copy: 0 done, 1 refused or failed, 2 unknown
  std::string Text;
};

// status [--json] | mount | unmount | defrag | stop | save PATH | set max-vram N |
// set big-buffer on|off. Dialogs are answered by the view (the command is the
// user's confirmation); messages shown meanwhile are the view's to collect.
// device and mountPoint only describe the volume in the answers.
ControlAnswer RunControlCommand(TFormVRAM& form, PanelView& view, const std::string& command,
                                const std::string& device, const std::string& mountPoint);

std::string ControlCommandHelp();

// What `status --json` prints when no running copy answers: error says why
// none could be asked (empty: none runs).
std::string NotRunningJson(const std::string& error);

// The text as a JSON string, quotes included.
std::string JsonString(const std::string& text);

}  // namespace orbelune
