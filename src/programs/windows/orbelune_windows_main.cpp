// The Windows program: one copy per user session, the control panel around
// the program object, the drive through dokan2.dll loaded at run time.
//
// Threads: the main thread runs the panel, the program object and the event
// loop; the driver library's threads reach the store and the tree through
// the callbacks and post their failure reports to the panel's window.
#include <cstdlib>
#include <exception>
#include <string>

#include "app/form_vram.h"
#include "platform/opencl/opencl_runtime.h"
#include "platform/win32/durable_files_win32.h"
#include "platform/win32/library_loader_win32.h"
#include "platform/win32/os_services_win32.h"
#include "platform/win32/settings_win32.h"
#include "programs/windows/image_option.h"
#include "programs/windows/panel_shell.h"
#include "programs/windows/panel_window.h"
#include "programs/windows/win_panel_view.h"

namespace orbelune {
namespace {

// Two switches for machines without a graphics card (test systems): any
// OpenCL device may hold the store, and its share may be capped. Neither is
// saved; a normal start has neither.
LaunchOptions OptionsFromEnvironment() {
  LaunchOptions options;
  const char* any = std::getenv("ORBELUNE_ANY_DEVICE");
  options.AnyDeviceType = any != nullptr && std::string(any) == "1";
  if (const char* cap = std::getenv("ORBELUNE_DEVICE_CAP_MB")) {
    options.MaxDeviceBytes = std::strtoull(cap, nullptr, 10) << 20;
  }
  return options;
}

int RunProgram() {
  // A copy already runs: it shows its panel, this one ends before it has
  // created any window or read any setting.
  if (AskRunningCopyToShow()) return 0;

  PanelWindow::EnableDpiAwareness();
  Win32OsServices os;
  Win32LibraryLoader loader;
  std::unique_ptr<ClApi> cl = LoadOpenClRuntime(loader);
  Win32Registry registry;
  Win32DriveProbe drives;
  Win32ProgramPath path;

  PanelShell shell;
  PanelWindow window(shell);
  WinPanelView view(window);
  shell.SetView(&view);
  if (!window.Create()) return 1;
  os.SetReportWindow(window.Handle());

  LaunchOptions options = OptionsFromEnvironment();
  Win32DurableFiles imageFiles;
  if (!ReadImageOption(&options, &imageFiles)) return 2;
  options.ImageFiles = &imageFiles;
  options.ImageFromSettings = true;
  TFormVRAM form(AppSeams{*cl, os, view, registry, drives, path, loader}, options);
  shell.Attach(&form);
  if (!form.FormCreate()) {
    shell.Attach(nullptr);
    window.Destroy();
    return 1;
  }
  shell.FinishStart();
  const int code = window.Run();

  // The panel is destroyed when the loop ends.
  shell.Stop();
  form.FormDestroy();
  shell.Attach(nullptr);
  window.Destroy();
  os.SetReportWindow(nullptr);
  return code;
}

}  // namespace
}  // namespace orbelune

int main() {
  try {
    return orbelune::RunProgram();
  } catch (const std::exception&) {
    return 1;
  }
}
