// The Windows program: one copy per user session, the control panel around
// the program object, the drive through dokan2.dll loaded at run time.
//
// Threads: the main thread runs the panel, the program object and the event
// loop; the driver library's dispatch thread reaches the store and the tree
// through the callbacks and posts its failure reports to the panel's window.
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "app/form_vram.h"
#include "platform/opencl/opencl_runtime.h"
#include "platform/win32/durable_files_win32.h"
#include "platform/win32/library_loader_win32.h"
#include "platform/win32/os_services_win32.h"
#include "platform/win32/settings_win32.h"
#include "programs/windows/image_option.h"
#include "programs/windows/panel_window.h"
#include "programs/windows/win_panel_view.h"

namespace orbelune {
namespace {

// Forwards the panel's events to the program object. Nothing may escape into
// the window procedure, which the system calls.
class PanelShell final : public PanelEvents {
 public:
  PanelShell() = default;
  void Attach(TFormVRAM* form) { form_ = form; }
  // Until the start steps are done the icon's menu, the timer and a second
  // copy's request wait: they would act on a half-started program.
  void SetStarted(bool started) { started_ = started; }

  void OnButtonMount() override {
    Run([](TFormVRAM& f) { f.ButtonMountClick(); });
  }
  void OnButtonExit() override {
    Run([](TFormVRAM& f) { f.ButtonExitClick(); });
  }
  void OnButtonMinimize() override {
    Run([](TFormVRAM& f) { f.ButtonMinimizeClick(); });
  }
  void OnButtonHelp() override {
    Run([](TFormVRAM& f) { f.ButtonHelpClick(); });
  }
  void OnButtonDefrag() override {
    Run([](TFormVRAM& f) { f.ButtonDefragClick(); });
  }
  void OnMenuShow() override {
    Run([](TFormVRAM& f) { f.MenuShowClick(); });
  }
  void OnEditDriveLetterDone() override {
    Run([](TFormVRAM& f) { f.EditDriveLetterEditingDone(); });
  }
  void OnSpinEditMaxDone() override {
    Run([](TFormVRAM& f) { f.SpinEditMaxEditingDone(); });
  }
  void OnCheckBoxBigBuffer() override {
    Run([](TFormVRAM& f) { f.CheckBoxBigBufferClick(); });
  }
  void OnComboBoxGpuDone() override {
    Run([](TFormVRAM& f) { f.ComboBoxGPUEditingDone(); });
  }
  void OnTimer1() override {
    Run([](TFormVRAM& f) { f.Timer1Timer(); });
  }
  bool OnClose() override {
    bool destroy = false;
    Run([&destroy](TFormVRAM& f) { destroy = f.FormClose() == TFormVRAM::CloseAction::kFree; });
    // Closing the panel for good ends the program, as closing a main form does.
    if (destroy && form_ != nullptr) view_->QuitEventLoop(0);
    return destroy;
  }
  void OnAppMessage(uint32_t message, uint64_t wparam, int64_t lparam) override {
    // A store report may arrive while the first mount is still under way.
    Run([&](TFormVRAM& f) { f.WndProc(message, wparam, lparam); }, message == kMsgStoreReport);
  }
  void OnEndSession() override {
    Run([](TFormVRAM& f) { f.FormDestroy(); });
  }

  void SetView(PanelView* view) { view_ = view; }

 private:
  template <typename F>
  void Run(F&& handler, bool before_start = false) {
    if (form_ == nullptr || (!started_ && !before_start)) return;
    try {
      handler(*form_);
    } catch (const std::bad_alloc&) {
      view_->ShowMessage("Not enough memory for this action.");
    } catch (const std::exception&) {
      // A handler that failed leaves the program running; nothing to add.
    }
  }

  TFormVRAM* form_ = nullptr;
  PanelView* view_ = nullptr;
  bool started_ = false;
};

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
  std::unique_ptr<ClApi> cl = LoadOpenClRuntime();
  Win32Registry registry;
  Win32DriveProbe drives;
  Win32ProgramPath path;
  Win32LibraryLoader loader;

  PanelShell shell;
  PanelWindow window(shell);
  WinPanelView view(window);
  shell.SetView(&view);
  if (!window.Create()) return 1;
  os.SetReportWindow(window.Handle());

  LaunchOptions options = OptionsFromEnvironment();
  Win32DurableFiles imageFiles;
  if (!ReadImageOption(&options, &imageFiles)) return 2;
  TFormVRAM form(AppSeams{*cl, os, view, registry, drives, path, loader}, options);
  shell.Attach(&form);
  if (!form.FormCreate()) {
    shell.Attach(nullptr);
    window.Destroy();
    return 1;
  }
  shell.SetStarted(true);

  // The panel is shown when the loop starts.
  view.SetPanelVisible(true);
  form.FormShow();
  const int code = window.Run();

  // The panel is destroyed when the loop ends.
  shell.SetStarted(false);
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
