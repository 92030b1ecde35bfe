// The bridge library on a real mount, serving a small flat volume of the
// test's own that records every callback: the request-to-callback sequences,
// the handle records, status translation and the library's life cycle.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_abi.h"
#include "core/posix_abi.h"
#include "platform/fuse/path_text.h"

namespace orbelune {
namespace {

struct Entry {
  std::string content;
};

// The flat volume: files in the root only. Callbacks run on the bridge's
// thread while the test thread reads the log, hence the lock.
struct FlatVolume {
  std::mutex lock;
  std::map<std::u16string, Entry> files;  // by upper-cased name, "\NAME"
  std::vector<std::string> log;
  std::thread::id servingThread;
  DOKAN_OPTIONS* seenOptions = nullptr;
  uint32_t seenProcess = 0;
  bool directoryFlagOnEntry = false;
  uint32_t largestWrite = 0;
  uint32_t largestRead = 0;
  // What reads and writes of \ANSWERS give back, and the entries they came
  // through ("ReadFile", "ReadFileTo", "WriteFile", "WriteFileFrom").
  NTSTATUS answer = STATUS_SUCCESS;
  std::vector<std::string> transfers;
  // Set by a test: a create of \CLOSE-ME closes the instance from inside.
  PDokanCloseHandle closeHandle = nullptr;
  DOKAN_HANDLE closeTarget = nullptr;

  void Note(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    log.push_back(text);
  }
  // The calls so far once `count` have arrived (or a minute has passed:
  // a busy machine may take its time over the kernel's release).
  std::vector<std::string> WaitFor(size_t count) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (log.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Take();
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(log);
    return out;
  }
};
FlatVolume* gVolume = nullptr;

std::string Narrow(const WCHAR* text) {
  return Utf8FromUtf16(text);
}
Entry* EntryOf(DOKAN_FILE_INFO* info) {
  return reinterpret_cast<Entry*>(info->Context);
}

NTSTATUS ORBELUNE_API Create(const WCHAR* name, DOKAN_IO_SECURITY_CONTEXT*, uint32_t, uint32_t,
                             uint32_t, uint32_t disposition, uint32_t options,
                             DOKAN_FILE_INFO* info) {
  FlatVolume& v = *gVolume;
  v.Note("Create " + Narrow(name) + " " + std::to_string(disposition) + " " +
         std::to_string(options));
  v.seenOptions = info->DokanOptions;
  v.seenProcess = info->ProcessId;
  v.directoryFlagOnEntry = v.directoryFlagOnEntry || info->IsDirectory != 0;
  std::u16string key = UpperAscii(name);
  if (key == u"\\DENIED") return STATUS_ACCESS_DENIED;
  if (key == u"\\THROWS") throw std::runtime_error("a callback that throws");
  if (key == u"\\CLOSE-ME" && v.closeHandle != nullptr) v.closeHandle(v.closeTarget);
  if (key == u"\\") {
    info->IsDirectory = 1;
    return options & FILE_NON_DIRECTORY_FILE ? STATUS_FILE_IS_A_DIRECTORY : STATUS_SUCCESS;
  }
  auto it = v.files.find(key);
  if (it != v.files.end()) {
    info->Context = reinterpret_cast<uint64_t>(&it->second);
    if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    return disposition == FILE_OPEN_IF ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
  }
  if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  info->Context = reinterpret_cast<uint64_t>(&v.files[key]);
  return STATUS_SUCCESS;
}

void ORBELUNE_API Cleanup(const WCHAR* name, DOKAN_FILE_INFO* info) {
  gVolume->Note("Cleanup " + Narrow(name) + (info->DeleteOnClose ? " delete" : ""));
  if (info->DeleteOnClose) gVolume->files.erase(UpperAscii(name));
}

void ORBELUNE_API Close(const WCHAR* name, DOKAN_FILE_INFO*) {
  gVolume->Note("Close " + Narrow(name));
}

NTSTATUS ORBELUNE_API Info(const WCHAR* name, BY_HANDLE_FILE_INFORMATION* out,
                           DOKAN_FILE_INFO* info) {
  gVolume->Note("Info " + Narrow(name));
  Entry* e = EntryOf(info);
  out->dwFileAttributes = e == nullptr ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  out->nFileSizeLow = e == nullptr ? 0 : static_cast<uint32_t>(e->content.size());
  if (UpperAscii(name) == u"\\SINK" || UpperAscii(name) == u"\\ANSWERS")
    out->nFileSizeLow = 8 << 20;
  return STATUS_SUCCESS;
}

// \ANSWERS takes and gives any bytes, and answers as the test says.
bool Answers(const WCHAR* name, const char* entry) {
  if (UpperAscii(name) != u"\\ANSWERS") return false;
  std::lock_guard<std::mutex> guard(gVolume->lock);
  gVolume->transfers.push_back(entry);
  return true;
}

NTSTATUS ORBELUNE_API ReadTo(const WCHAR* name, const ORBELUNE_BYTE_SINK* sink, uint32_t length,
                             uint32_t* done, int64_t, DOKAN_FILE_INFO*) {
  static const std::vector<char> zeros(64 << 10);
  if (!Answers(name, "ReadFileTo") || gVolume->answer != STATUS_SUCCESS) return gVolume->answer;
  *done = std::min<uint32_t>(length, static_cast<uint32_t>(zeros.size()));
  if (sink->Refer(sink->Context, zeros.data(), *done) != 0 || sink->Send(sink->Context) != 0)
    return STATUS_IO_DEVICE_ERROR;
  return STATUS_SUCCESS;
}

NTSTATUS ORBELUNE_API WriteFrom(const WCHAR* name, const ORBELUNE_BYTE_SOURCE* source,
                                uint32_t length, uint32_t* done, int64_t, DOKAN_FILE_INFO*) {
  if (!Answers(name, "WriteFileFrom") || gVolume->answer != STATUS_SUCCESS) return gVolume->answer;
  std::vector<char> scrap(length);
  if (source->Take(source->Context, scrap.data(), length) != 0)
    return STATUS_INSUFFICIENT_RESOURCES;
  *done = length;
  return STATUS_SUCCESS;
}

NTSTATUS ORBELUNE_API Read(const WCHAR* name, void* buffer, uint32_t length, uint32_t* done,
                           int64_t offset, DOKAN_FILE_INFO* info) {
  if (Answers(name, "ReadFile")) {
    if (gVolume->answer != STATUS_SUCCESS) return gVolume->answer;
    std::memset(buffer, 0, length);
    *done = length;
    return STATUS_SUCCESS;
  }
  if (UpperAscii(name) == u"\\SINK") {
    gVolume->largestRead = std::max(gVolume->largestRead, length);
    if (offset >= (8 << 20)) return STATUS_END_OF_FILE;
    *done = length;
    return STATUS_SUCCESS;
  }
  const std::string& c = EntryOf(info)->content;
  if (static_cast<size_t>(offset) >= c.size()) return STATUS_END_OF_FILE;
  *done = static_cast<uint32_t>(std::min<size_t>(length, c.size() - offset));
  std::memcpy(buffer, c.data() + offset, *done);
  return STATUS_SUCCESS;
}

NTSTATUS ORBELUNE_API Write(const WCHAR* name, const void* buffer, uint32_t length, uint32_t* done,
                            int64_t offset, DOKAN_FILE_INFO* info) {
  if (Answers(name, "WriteFile")) {
    if (gVolume->answer != STATUS_SUCCESS) return gVolume->answer;
    *done = length;
    return STATUS_SUCCESS;
  }
  if (UpperAscii(name) == u"\\SINK") {
    gVolume->largestWrite = std::max(gVolume->largestWrite, length);
    *done = length;
    return STATUS_SUCCESS;
  }
  std::string& c = EntryOf(info)->content;
  size_t end = static_cast<size_t>(offset) + length;
  if (end > 1000) return STATUS_DISK_FULL;
  if (c.size() < end) c.resize(end);
  std::memcpy(c.data() + offset, buffer, length);
  *done = length;
  return STATUS_SUCCESS;
}

NTSTATUS ORBELUNE_API Delete(const WCHAR* name, DOKAN_FILE_INFO*) {
  gVolume->Note("DeleteFile " + Narrow(name));
  return STATUS_SUCCESS;
}

NTSTATUS ORBELUNE_API Mounted(const WCHAR* point, DOKAN_FILE_INFO*) {
  gVolume->servingThread = std::this_thread::get_id();
  gVolume->Note("Mounted " + Narrow(point));
  return STATUS_SUCCESS;
}

NTSTATUS ORBELUNE_API Unmounted(DOKAN_FILE_INFO*) {
  gVolume->Note("Unmounted");
  return STATUS_SUCCESS;
}

struct Bridge {
  void* module = nullptr;
  PDokanInit Init = nullptr;
  PDokanShutdown Shutdown = nullptr;
  PDokanCreateFileSystem CreateFileSystem = nullptr;
  PDokanRemoveMountPoint RemoveMountPoint = nullptr;
  PDokanCloseHandle CloseHandle = nullptr;
  POrbeluneCreateFileSystem CreateWithPosix = nullptr;

  bool Load() {
    module = dlopen(BRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return false;
    Init = reinterpret_cast<PDokanInit>(dlsym(module, "DokanInit"));
    Shutdown = reinterpret_cast<PDokanShutdown>(dlsym(module, "DokanShutdown"));
    CreateFileSystem =
        reinterpret_cast<PDokanCreateFileSystem>(dlsym(module, "DokanCreateFileSystem"));
    RemoveMountPoint =
        reinterpret_cast<PDokanRemoveMountPoint>(dlsym(module, "DokanRemoveMountPoint"));
    CloseHandle = reinterpret_cast<PDokanCloseHandle>(dlsym(module, "DokanCloseHandle"));
    CreateWithPosix =
        reinterpret_cast<POrbeluneCreateFileSystem>(dlsym(module, kPosixCreateFileSystemName));
    return Init && Shutdown && CreateFileSystem && RemoveMountPoint && CloseHandle &&
           CreateWithPosix;
  }
};

class BridgeMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    ASSERT_TRUE(bridge.Load()) << dlerror();
    gVolume = &volume;
    char pattern[] = "/tmp/orbelune-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    Utf16FromUtf8(dir, &point);
    options.Version = 231;
    options.SingleThread = 255;
    options.MountPoint = point.c_str();
    ops.ZwCreateFile = Create;
    ops.Cleanup = Cleanup;
    ops.CloseFile = Close;
    ops.ReadFile = Read;
    ops.WriteFile = Write;
    ops.GetFileInformation = Info;
    ops.DeleteFile = Delete;
    ops.Mounted = Mounted;
    ops.Unmounted = Unmounted;
    bridge.Init();
  }
  void TearDown() override {
    if (bridge.module == nullptr) return;
    if (handle != nullptr) {
      bridge.RemoveMountPoint(point.c_str());
      bridge.CloseHandle(handle);
    }
    bridge.Shutdown();
    rmdir(dir.c_str());
    gVolume = nullptr;
  }
  void Mount() {
    ASSERT_EQ(bridge.CreateFileSystem(&options, &ops, &handle), DOKAN_SUCCESS);
    ASSERT_NE(handle, nullptr);
    volume.Take();
  }
  // Mounted with a table that offers only the byte sink and source, which
  // moves reads and large writes past libfuse.
  void MountMovingInPlace() {
    posix.Size = sizeof(posix);
    posix.ReadFileTo = ReadTo;
    posix.WriteFileFrom = WriteFrom;
    ASSERT_EQ(bridge.CreateWithPosix(&options, &ops, &posix, &handle), DOKAN_SUCCESS);
    ASSERT_NE(handle, nullptr);
    volume.Take();
  }
  void Unmount() {
    bridge.RemoveMountPoint(point.c_str());
    bridge.CloseHandle(handle);
    handle = nullptr;
  }
  std::string P(const std::string& name) { return dir + "/" + name; }

  Bridge bridge;
  FlatVolume volume;
  std::string dir;
  std::u16string point;
  DOKAN_OPTIONS options{};
  DOKAN_OPERATIONS ops{};
  ORBELUNE_POSIX_OPERATIONS posix{};
  DOKAN_HANDLE handle = nullptr;
};

using Calls = std::vector<std::string>;

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

TEST_F(BridgeMountTest, RequestsBecomeTheWindowsCallbackSequences) {
  Mount();
  int fd = open(P("a.txt").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(volume.seenOptions, &options);
  EXPECT_EQ(volume.seenProcess, static_cast<uint32_t>(getpid()));
  ASSERT_EQ(write(fd, "hello", 5), 5);
  volume.Take();

  // A path stat while a handle is open asks that handle only (the kernel
  // may ask more than once).
  struct stat st {};
  ASSERT_EQ(stat(P("A.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  Calls calls = volume.Take();
  ASSERT_FALSE(calls.empty());
  for (const std::string& call : calls) EXPECT_EQ(call, "Info \\a.txt");

  // The kernel releases after close() has returned.
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(volume.WaitFor(2), (Calls{"Cleanup \\a.txt", "Close \\a.txt"}));

  // Without one, a short-lived handle is opened around each question.
  ASSERT_EQ(stat(P("a.txt").c_str(), &st), 0);
  calls = volume.Take();
  const Calls around = {"Create \\a.txt 1 0", "Info \\a.txt", "Cleanup \\a.txt", "Close \\a.txt"};
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(calls.size() % 4, 0u);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], around[i % 4]);

  ASSERT_EQ(unlink(P("a.txt").c_str()), 0);
  calls = volume.Take();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(Calls(calls.end() - 4, calls.end()),
            (Calls{"Create \\a.txt 1 64", "DeleteFile \\a.txt", "Cleanup \\a.txt delete",
                   "Close \\a.txt"}));
  EXPECT_FALSE(volume.directoryFlagOnEntry);
}

TEST_F(BridgeMountTest, StatusesBecomeErrnoAndThrownErrorsStayInside) {
  Mount();
  errno = 0;
  EXPECT_LT(open(P("denied").c_str(), O_RDONLY), 0);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_LT(open(P("throws").c_str(), O_RDONLY), 0);
  EXPECT_EQ(errno, EIO);

  int fd = open(P("small").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  std::string big(2000, 'x');
  errno = 0;
  EXPECT_LT(pwrite(fd, big.data(), big.size(), 0), 0);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);

  // Reading at the end answers 0 bytes, not an error.
  fd = open(P("small").c_str(), O_RDONLY);
  char c;
  EXPECT_EQ(read(fd, &c, 1), 0);
  close(fd);
}

// A read and a write answer a status alike whichever way their bytes move:
// through libfuse's buffers, or past it (read in place, write spliced).
TEST_F(BridgeMountTest, ReadAndWriteAnswersAreTheSameOnEveryPath) {
  struct Row {
    NTSTATUS status;
    int readError;  // 0: the read gives back bytes (none at the end)
    int writeError;
  };
  const Row rows[] = {
      {STATUS_SUCCESS, 0, 0},
      {STATUS_END_OF_FILE, 0, EIO},
      {STATUS_ACCESS_DENIED, EACCES, EACCES},
      {STATUS_DISK_FULL, ENOSPC, ENOSPC},
      {STATUS_INSUFFICIENT_RESOURCES, ENOMEM, ENOMEM},
      {STATUS_INVALID_PARAMETER, EINVAL, EINVAL},
      {STATUS_IO_DEVICE_ERROR, EIO, EIO},
  };
  // Large enough that the writes after the first are spliced.
  std::vector<char> bytes(128 << 10, 'w');
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "past libfuse" : "through libfuse");
    if (inPlace) {
      MountMovingInPlace();
    } else {
      Mount();
    }
    // Direct: a read's error reaches the caller, not the page cache's EIO.
    int fd = open(P("answers").c_str(), O_CREAT | O_RDWR | O_DIRECT, 0644);
    ASSERT_GE(fd, 0);
    volume.answer = STATUS_SUCCESS;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << std::hex << row.status);
      volume.answer = row.status;
      errno = 0;
      const ssize_t written = pwrite(fd, bytes.data(), bytes.size(), 0);
      EXPECT_EQ(written, row.writeError == 0 ? static_cast<ssize_t>(bytes.size()) : -1);
      EXPECT_EQ(row.writeError == 0 ? 0 : errno, row.writeError);
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << std::hex << row.status);
      volume.answer = row.status;
      errno = 0;
      const ssize_t read = pread(fd, bytes.data(), 4096, 0);
      const ssize_t expected = row.status == STATUS_SUCCESS ? 4096 : 0;
      EXPECT_EQ(read, row.readError == 0 ? expected : -1);
      EXPECT_EQ(row.readError == 0 ? 0 : errno, row.readError);
    }
    volume.answer = STATUS_SUCCESS;
    close(fd);
    std::vector<std::string> transfers;
    {
      std::lock_guard<std::mutex> guard(volume.lock);
      transfers.swap(volume.transfers);
    }
    // Each status went the way this mount moves bytes: the first write
    // through libfuse in either case, as splicing starts after a large one.
    const std::string read = inPlace ? "ReadFileTo" : "ReadFile";
    const std::string write = inPlace ? "WriteFileFrom" : "WriteFile";
    ASSERT_GE(transfers.size(), 1 + 2 * std::size(rows));
    EXPECT_EQ(transfers.front(), "WriteFile");
    for (size_t i = 1; i < transfers.size(); ++i) {
      EXPECT_TRUE(transfers[i] == read || transfers[i] == write) << transfers[i];
    }
    EXPECT_EQ(std::count(transfers.begin(), transfers.end(), write),
              static_cast<long>(std::size(rows)) + (inPlace ? 0 : 1));
    Unmount();
  }
}

TEST_F(BridgeMountTest, LargeTransfersArriveInOneMebibyteRequests) {
  Mount();
  int fd = open(P("sink").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  std::string block(4 << 20, 'b');
  ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  EXPECT_EQ(volume.largestWrite, 1u << 20);
  close(fd);
  // Reads come through the page cache's read-ahead, which only root may
  // raise past the kernel's starting 128 KiB.
  fd = open(P("sink").c_str(), O_RDONLY);
  ASSERT_EQ(read(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  EXPECT_EQ(volume.largestRead, geteuid() == 0 ? 1u << 20 : 128u << 10);
  close(fd);
}

TEST_F(BridgeMountTest, WriteProtectMountsReadOnly) {
  options.Options = DOKAN_OPTION_WRITE_PROTECT;
  Mount();
  errno = 0;
  EXPECT_LT(open(P("new").c_str(), O_CREAT | O_WRONLY, 0644), 0);
  EXPECT_EQ(errno, EROFS);
}

TEST_F(BridgeMountTest, LifeCycleOfAnInstance) {
  DOKAN_HANDLE h = reinterpret_cast<DOKAN_HANDLE>(1);
  options.Version = 199;
  EXPECT_EQ(bridge.CreateFileSystem(&options, &ops, &h), DOKAN_VERSION_ERROR);
  EXPECT_EQ(h, nullptr);
  options.Version = 231;
  std::u16string missing = point + u"/missing";
  options.MountPoint = missing.c_str();
  EXPECT_EQ(bridge.CreateFileSystem(&options, &ops, &h), DOKAN_MOUNT_POINT_ERROR);
  options.MountPoint = point.c_str();

  ASSERT_EQ(bridge.CreateFileSystem(&options, &ops, &handle), DOKAN_SUCCESS);
  // Mounted ran before the call returned, on the serving thread.
  Calls calls = volume.Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "Mounted " + dir);
  EXPECT_NE(volume.servingThread, std::this_thread::get_id());

  // A handle still open at unmount is cleaned up and closed by the bridge.
  int fd = open(P("left-open").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  volume.Take();
  EXPECT_TRUE(bridge.RemoveMountPoint((point + u"/").c_str()));
  bridge.CloseHandle(handle);
  handle = nullptr;
  EXPECT_EQ(volume.Take(), (Calls{"Cleanup \\left-open", "Close \\left-open", "Unmounted"}));
  close(fd);
  EXPECT_FALSE(bridge.RemoveMountPoint(point.c_str()));

  // Mounting again at the same place works, and shutdown closes what is left.
  ASSERT_EQ(bridge.CreateFileSystem(&options, &ops, &h), DOKAN_SUCCESS);
  bridge.Shutdown();
  bridge.Init();
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(volume.Take().back(), "Unmounted");
}

// A callback cannot wait for its own serving thread: the instance goes when
// that thread ends, with its descriptors (and, as ASan's leak check sees, its
// memory).
TEST_F(BridgeMountTest, AnInstanceClosedFromItsOwnCallbackGoesWithItsThread) {
  const size_t before = OpenDescriptors();
  Mount();
  volume.closeHandle = bridge.CloseHandle;
  volume.closeTarget = handle;
  handle = nullptr;
  struct stat st {};
  EXPECT_NE(stat(P("close-me").c_str(), &st), 0);
  for (int i = 0; i < 6000 && OpenDescriptors() != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(volume.Take().back(), "Unmounted");
  EXPECT_FALSE(bridge.RemoveMountPoint(point.c_str()));
}

TEST(BridgeLibrary, WithoutInitTheMountFails) {
  Bridge bridge;
  ASSERT_TRUE(bridge.Load()) << dlerror();
  DOKAN_OPTIONS options{};
  options.Version = 231;
  options.MountPoint = u"/tmp";
  DOKAN_OPERATIONS ops{};
  DOKAN_HANDLE h = nullptr;
  EXPECT_EQ(bridge.CreateFileSystem(&options, &ops, &h), DOKAN_ERROR);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
}  // namespace orbelune
