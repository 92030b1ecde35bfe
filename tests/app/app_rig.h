// The program object over simulated seams: runtime, clock, panel, settings,
// drive letters, program path, and a driver library whose entry points write
// into the panel's event record, so one list shows the order of everything.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/form_vram.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_os.h"
#include "platform/sim/sim_settings.h"
#include "platform/sim/sim_view.h"
#include "tree/tree_check.h"

namespace orbelune::test {

// The driver library's entry points are plain functions: they reach the
// running test through this one pointer.
struct FakeDriver {
  std::vector<std::string>* events = nullptr;
  int mountResult = DOKAN_SUCCESS;
  int mounts = 0;
  int shutdowns = 0;
  bool missing = false;  // Load answers null
  bool running = true;   // what DokanIsFileSystemRunning answers
  // What the tree and the store held when the library was shut down.
  size_t childrenAtShutdown = 0;
  size_t childrenAtMount = 0;
  size_t buffersAtShutdown = 0;
  FileTree* tree = nullptr;
  SimCl* cl = nullptr;
};
inline FakeDriver* gDriver = nullptr;

inline void Log(const std::string& e) {
  if (gDriver && gDriver->events) gDriver->events->push_back(e);
}
inline void FakeInit() {
  Log("DokanInit");
}
inline void FakeShutdown() {
  Log("DokanShutdown");
  gDriver->shutdowns++;
  gDriver->childrenAtShutdown = gDriver->tree->RootItem.Children.size();
  gDriver->buffersAtShutdown = gDriver->cl->LiveBuffers();
}
inline int FakeCreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS*, DOKAN_HANDLE* handle) {
  std::string point;
  for (const WCHAR* p = options->MountPoint; *p; ++p) point += static_cast<char>(*p);
  Log("DokanCreateFileSystem " + point);
  gDriver->mounts++;
  gDriver->childrenAtMount = gDriver->tree->RootItem.Children.size();
  if (gDriver->mountResult == DOKAN_SUCCESS) *handle = reinterpret_cast<DOKAN_HANDLE>(0x1234);
  return gDriver->mountResult;
}
inline BOOL FakeRemoveMountPoint(const WCHAR*) {
  Log("DokanRemoveMountPoint");
  return 1;
}
inline void FakeCloseHandle(DOKAN_HANDLE) {
  Log("DokanCloseHandle");
}
inline BOOL FakeIsRunning(DOKAN_HANDLE) {
  return gDriver->running ? 1 : 0;
}
inline void FakeUnused() {}

class FakeLoader : public LibraryLoader {
 public:
  void* Load(const char* fileName) override {
    Log(std::string("load ") + fileName);
    return gDriver->missing ? nullptr : this;
  }
  void* Symbol(void*, const char* name) override {
    const std::string n = name;
    if (n == "DokanInit") return reinterpret_cast<void*>(&FakeInit);
    if (n == "DokanShutdown") return reinterpret_cast<void*>(&FakeShutdown);
    if (n == "DokanCreateFileSystem") return reinterpret_cast<void*>(&FakeCreateFileSystem);
    if (n == "DokanRemoveMountPoint") return reinterpret_cast<void*>(&FakeRemoveMountPoint);
    if (n == "DokanCloseHandle") return reinterpret_cast<void*>(&FakeCloseHandle);
    if (n == "DokanIsFileSystemRunning") return reinterpret_cast<void*>(&FakeIsRunning);
    return reinterpret_cast<void*>(&FakeUnused);
  }
  void Free(void*) override { Log("unload"); }
};

// Pauses land in the same record.
class LoggingOs : public SimOs {
 public:
  void Sleep(uint32_t ms) override {
    SimOs::Sleep(ms);
    Log("sleep " + std::to_string(ms));
  }
};

struct AppRig {
  // deviceBuffers: chunks on the device besides the slots (store of n + 3).
  explicit AppRig(int deviceBuffers = 2) {
    driver.events = &view.Events;
    driver.cl = &sim;
    gDriver = &driver;
    options.MaxDeviceBytes = static_cast<uint64_t>(deviceBuffers) * ChunkSize;
  }
  ~AppRig() {
    form.reset();
    gDriver = nullptr;
  }

  TFormVRAM& Make() {
    form = std::make_unique<TFormVRAM>(AppSeams{cl, os, view, settings, drives, path, loader},
                                       options);
    driver.tree = &form->Tree;
    return *form;
  }
  // A started program whose panel has been shown, as after the event loop's start.
  TFormVRAM& Started() {
    TFormVRAM& f = Make();
    EXPECT_TRUE(f.FormCreate());
    f.FormShow();
    view.Events.clear();
    view.Messages.clear();
    return f;
  }

  // A store file of `size` bytes in the root, written through the tree.
  tfileitem* AddStoreFile(const std::u16string& name, uint64_t size) {
    auto* item = new tfileitem;
    item->Name = name;
    item->UpperName = UpperAscii(name);
    FileTree::AppendChild(&form->Tree.RootItem, item);
    EXPECT_EQ(form->Tree.ResizeContent(item, size, ChunkSize), STATUS_SUCCESS);
    std::memset(item->RamBlock(), static_cast<int>(name[0]), size);
    item->Size = static_cast<int64_t>(size);
    form->Tree.MigrateOnClose(item);
    EXPECT_EQ(item->Kind, fkVram);
    return item;
  }

  size_t Count(const std::string& event) const {
    size_t n = 0;
    for (const auto& e : view.Events) n += e == event;
    return n;
  }

  SimCl sim{{SimPlatform{"Sim Platform", {SimDevice{}}}}};
  FaultyCl cl{sim};  // faults are planned here
  LoggingOs os;
  SimView view;
  SimSettings settings;
  SimDrives drives;
  SimProgramPath path;
  FakeLoader loader;
  FakeDriver driver;
  LaunchOptions options;
  std::unique_ptr<TFormVRAM> form;
};

}  // namespace orbelune::test
