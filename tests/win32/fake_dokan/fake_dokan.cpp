// A stand-in for the driver library, built as dokan2.dll for the tests only.
// It exports the library's 25 names (one variant leaves out the last), checks
// the option record and callback table it is given, and on each mount drives
// a short session through the callbacks from a thread of its own, as the
// real library's dispatch thread would. The test reads the outcome through
// FakeDokanReport.
//
// Threads: the mount's session thread calls the callbacks; the caller's main
// thread makes the exported calls. They share `state` under its lock.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_abi.h"

#define FAKE_EXPORT extern "C" __declspec(dllexport)

using namespace orbelune;

namespace {

struct State {
  std::mutex lock;
  std::string calls;   // one letter per exported call, in order
  std::string faults;  // empty while everything is as expected
  std::thread session;
  std::atomic<int> sessions_done{0};
  DOKAN_OPTIONS* options = nullptr;  // addresses of the first mount
  DOKAN_OPERATIONS* operations = nullptr;
  int handles = 0;
  int instances_open = 0;
};
State state;

void Fault(const std::string& what) {
  std::lock_guard<std::mutex> hold(state.lock);
  state.faults += what + "; ";
}

void Call(char letter) {
  std::lock_guard<std::mutex> hold(state.lock);
  state.calls += letter;
}

// The option record and callback table as the program must fill them.
void CheckRecords(DOKAN_OPTIONS* o, DOKAN_OPERATIONS* ops) {
  static_assert(sizeof(DOKAN_OPTIONS) == 16432 && sizeof(DOKAN_OPERATIONS) == 200);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(o);
  uint16_t version;
  uint32_t options, timeout, unit, sector, descriptor_length;
  uint64_t global;
  std::memcpy(&version, raw + 0, 2);
  std::memcpy(&options, raw + 4, 4);
  std::memcpy(&global, raw + 8, 8);
  std::memcpy(&timeout, raw + 32, 4);
  std::memcpy(&unit, raw + 36, 4);
  std::memcpy(&sector, raw + 40, 4);
  std::memcpy(&descriptor_length, raw + 44, 4);
  if (version != 231) Fault("Version " + std::to_string(version));
  if (raw[2] != 0) Fault("SingleThread on");
  if (options != 64) Fault("Options " + std::to_string(options));
  if (global == 0) Fault("GlobalContext carries no volume");
  if (timeout != 2000) Fault("Timeout " + std::to_string(timeout));
  if (unit != 4096) Fault("AllocationUnitSize " + std::to_string(unit));
  if (sector != 512) Fault("SectorSize " + std::to_string(sector));
  if (descriptor_length != 0) Fault("descriptor length");
  if (o->UNCName != nullptr) Fault("UNCName set");
  const WCHAR* mount = o->MountPoint;
  if (mount == nullptr || mount[1] != u':' || mount[2] != u'\\' || mount[3] != 0) {
    Fault("MountPoint not a drive root");
  }
  void* const* entries = reinterpret_cast<void* const*>(ops);
  for (int i = 0; i < 25; ++i) {
    const bool want = i != 8;  // FindFilesWithPattern stays empty
    if ((entries[i] != nullptr) != want) Fault("table entry " + std::to_string(i));
  }
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.options == nullptr) {
    state.options = o;
    state.operations = ops;
  } else if (state.options != o || state.operations != ops) {
    state.faults += "records moved between mounts; ";
  }
}

std::vector<std::u16string>* listing = nullptr;  // session thread only

int ORBELUNE_API Fill(WIN32_FIND_DATAW* data, DOKAN_FILE_INFO*) {
  listing->push_back(data->cFileName);
  return 0;
}

// Create, write across the host-block threshold, close (the file moves into
// the store), read back, list, rename, delete, close.
void Session(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* ops) {
  auto expect = [](NTSTATUS status, const char* step) {
    if (status != STATUS_SUCCESS) {
      Fault(std::string(step) + " answered " + std::to_string(static_cast<uint32_t>(status)));
      return false;
    }
    return true;
  };
  DOKAN_IO_SECURITY_CONTEXT security{};
  auto open = [&](const char16_t* name, uint32_t disposition, DOKAN_FILE_INFO* info) {
    *info = DOKAN_FILE_INFO{};
    info->DokanOptions = options;
    info->ProcessId = 4242;
    return ops->ZwCreateFile(name, &security, 0xC0000000u, FILE_ATTRIBUTE_NORMAL, 7, disposition,
                             FILE_NON_DIRECTORY_FILE, info);
  };
  auto close = [&](const char16_t* name, DOKAN_FILE_INFO* info) {
    ops->Cleanup(name, info);
    ops->CloseFile(name, info);
  };
  std::vector<unsigned char> pattern(10000);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 7 + 3);

  DOKAN_FILE_INFO info;
  if (!expect(open(u"\\Note.txt", FILE_CREATE, &info), "create")) return;
  uint32_t done = 0;
  expect(ops->WriteFile(u"\\Note.txt", pattern.data(), 5000, &done, 0, &info), "write 1");
  expect(ops->WriteFile(u"\\Note.txt", pattern.data() + 5000, 5000, &done, 5000, &info), "write 2");
  close(u"\\Note.txt", &info);

  if (!expect(open(u"\\NOTE.TXT", FILE_OPEN, &info), "reopen")) return;
  BY_HANDLE_FILE_INFORMATION about{};
  expect(ops->GetFileInformation(u"\\NOTE.TXT", &about, &info), "information");
  if (about.nFileSizeLow != 10000) Fault("size " + std::to_string(about.nFileSizeLow));
  std::vector<unsigned char> back(10000);
  uint32_t got = 0;
  expect(ops->ReadFile(u"\\NOTE.TXT", back.data(), 10000, &got, 0, &info), "read");
  if (got != 10000 || back != pattern) Fault("bytes read back differ");
  close(u"\\NOTE.TXT", &info);

  std::vector<std::u16string> names;
  listing = &names;
  DOKAN_FILE_INFO root{};
  root.DokanOptions = options;
  root.IsDirectory = 1;
  expect(ops->ZwCreateFile(u"\\", &security, 0x1, 0, 7, FILE_OPEN, FILE_DIRECTORY_FILE, &root),
         "open root");
  expect(ops->FindFiles(u"\\", &Fill, &root), "list");
  if (names != std::vector<std::u16string>{u"Note.txt"}) Fault("listing");

  if (!expect(open(u"\\Note.txt", FILE_OPEN, &info), "open for rename")) return;
  expect(ops->MoveFile(u"\\Note.txt", u"\\Renamed.txt", 0, &info), "rename");
  close(u"\\Renamed.txt", &info);

  if (!expect(open(u"\\Renamed.txt", FILE_OPEN, &info), "open for delete")) return;
  expect(ops->DeleteFile(u"\\Renamed.txt", &info), "delete check");
  info.DeleteOnClose = 1;
  close(u"\\Renamed.txt", &info);

  names.clear();
  expect(ops->FindFiles(u"\\", &Fill, &root), "list after delete");
  if (!names.empty()) Fault("deleted file still listed");
  ops->Cleanup(u"\\", &root);
  ops->CloseFile(u"\\", &root);
  listing = nullptr;
}

void JoinSession() {
  if (state.session.joinable()) state.session.join();
}

}  // namespace

FAKE_EXPORT void ORBELUNE_API DokanInit() {
  Call('I');
}
FAKE_EXPORT void ORBELUNE_API DokanShutdown() {
  JoinSession();
  Call('S');
  if (state.instances_open != 0) Fault("instance left open at shutdown");
}
FAKE_EXPORT int ORBELUNE_API DokanCreateFileSystem(DOKAN_OPTIONS* options,
                                                   DOKAN_OPERATIONS* operations,
                                                   DOKAN_HANDLE* handle) {
  Call('C');
  *handle = nullptr;
  CheckRecords(options, operations);
  JoinSession();
  DOKAN_FILE_INFO mounted{};
  mounted.DokanOptions = options;
  if (operations->Mounted) operations->Mounted(options->MountPoint, &mounted);
  state.session = std::thread([options, operations] {
    Session(options, operations);
    state.sessions_done.fetch_add(1);
  });
  ++state.instances_open;
  *handle = reinterpret_cast<DOKAN_HANDLE>(static_cast<uintptr_t>(0x5EED0000u + ++state.handles));
  return 0;
}
FAKE_EXPORT BOOL ORBELUNE_API DokanRemoveMountPoint(const WCHAR*) {
  JoinSession();  // the volume is served until it is off its mount point
  Call('R');
  return 1;
}
FAKE_EXPORT void ORBELUNE_API DokanCloseHandle(DOKAN_HANDLE) {
  Call('H');
  --state.instances_open;
}

// The names the program resolves but never calls.
#define FAKE_UNUSED(name)               \
  FAKE_EXPORT int ORBELUNE_API name() { \
    return 0;                           \
  }
FAKE_UNUSED(DokanMain)
FAKE_UNUSED(DokanIsFileSystemRunning)
FAKE_UNUSED(DokanWaitForFileSystemClosed)
FAKE_UNUSED(DokanRegisterWaitForFileSystemClosed)
FAKE_UNUSED(DokanUnregisterWaitForFileSystemClosed)
FAKE_UNUSED(DokanUnmount)
FAKE_UNUSED(DokanIsNameInExpression)
FAKE_UNUSED(DokanVersion)
FAKE_UNUSED(DokanDriverVersion)
FAKE_UNUSED(DokanResetTimeout)
FAKE_UNUSED(DokanOpenRequestorToken)
FAKE_UNUSED(DokanGetMountPointList)
FAKE_UNUSED(DokanReleaseMountPointList)
FAKE_UNUSED(DokanMapKernelToUserCreateFileFlags)
FAKE_UNUSED(DokanNotifyCreate)
FAKE_UNUSED(DokanNotifyDelete)
FAKE_UNUSED(DokanNotifyUpdate)
FAKE_UNUSED(DokanNotifyXAttrUpdate)
FAKE_UNUSED(DokanNotifyRename)
#ifndef FAKE_DOKAN_WITHOUT_LAST
FAKE_UNUSED(DokanNtStatusFromWin32)
#endif

// For the tests: the exported calls so far (I init, C create, R remove, H
// close handle, S shutdown), the sessions finished and what went wrong.
FAKE_EXPORT int FakeDokanReport(char* calls, int calls_size, char* faults, int faults_size) {
  std::lock_guard<std::mutex> hold(state.lock);
  std::snprintf(calls, static_cast<size_t>(calls_size), "%s", state.calls.c_str());
  std::snprintf(faults, static_cast<size_t>(faults_size), "%s", state.faults.c_str());
  return state.sessions_done.load();
}
