// The one command-line option of the Windows program: --image FILE, a drive
// image loaded at start when it exists and saved at a clean exit.
#pragma once

#include "app/form_vram.h"

namespace orbelune {

// Reads the process's command line into options (FILE made absolute). A
// command line it cannot use is shown in a message box: false, and the
// program ends.
bool ReadImageOption(LaunchOptions* options, DurableFiles* files);

}  // namespace orbelune
