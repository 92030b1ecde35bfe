// The program object over simulated runtime, clock and panel, with one real
// Windows seam swapped in per test: the registry or the library loader.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/form_vram.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_os.h"
#include "platform/sim/sim_settings.h"
#include "platform/sim/sim_view.h"
#include "platform/win32/library_loader_win32.h"
#include "platform/win32/settings_win32.h"
#include "tests/win32/win_probe.h"

namespace orbelune::test {

// A driver library that is never there: the program runs without a drive.
class NoLibrary : public LibraryLoader {
 public:
  void* Load(const char*) override { return nullptr; }
  void* Symbol(void*, const char*) override { return nullptr; }
  void Free(void*) override {}
};

// A panel whose message boxes let the window's queue run while they are up,
// as a modal box does: WhileBoxIsUp stands for what arrives meanwhile.
class ModalView : public SimView {
 public:
  std::function<void()> WhileBoxIsUp;
  void ShowMessage(const std::string& text) override {
    SimView::ShowMessage(text);
    if (WhileBoxIsUp) WhileBoxIsUp();
  }
};

struct WinRig {
  WinRig(SettingsStore& settings_store, LibraryLoader& library_loader)
      : settings(settings_store), loader(library_loader) {
    options.MaxDeviceBytes = 2 * ChunkSize;
  }
  TFormVRAM& Make() {
    form = std::make_unique<TFormVRAM>(AppSeams{cl, os, view, settings, drives, path, loader},
                                       options);
    return *form;
  }

  SimCl cl{{SimPlatform{"Sim Platform", {SimDevice{}}}}};
  SimOs os;
  ModalView view;
  SettingsStore& settings;
  SimDrives drives;
  SimProgramPath path;
  LibraryLoader& loader;
  LaunchOptions options;
  std::unique_ptr<TFormVRAM> form;
};

}  // namespace orbelune::test
