#define FUSE_USE_VERSION 314

#include "platform/fuse/session.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fuse/door.h"
#include "platform/fuse/instance.h"
#include "platform/fuse/mount_flags.h"
#include "platform/fuse/path_text.h"
#include "platform/fuse/set_aside.h"

namespace orbelune::bridge {

namespace {

// The library's init count and its live instances. An instance is shared
// with its first serving thread, so whichever lets go last frees it. The list is
// never destroyed: an instance still mounted at process exit must not be
// waited for.
std::mutex gLock;
int gInitCount = 0;
std::vector<std::shared_ptr<Instance>>& gInstances = *new std::vector<std::shared_ptr<Instance>>;

std::shared_ptr<Instance> Known(DOKAN_HANDLE handle) {
  std::lock_guard<std::mutex> guard(gLock);
  for (const auto& in : gInstances) {
    if (in.get() == handle) return in;
  }
  return nullptr;
}

constexpr int kServedAtStop = 256;

// The instance this thread serves, on a serving thread: closing it from one
// of its callbacks must not wait for the serving threads.
thread_local const Instance* tServing = nullptr;

// Tells the volume the mount's flags (read-only, access times), when made
// and after each remount.
void ReportMountFlags(Instance& in, MountWatch& watch) {
  uint32_t flags = 0;
  if (watch.Read(in.mountPointReal, &flags)) in.client.MountFlagsChanged(flags);
}

// The signal that wakes a serving thread blocked in its read for a stop:
// its handler does nothing, and without SA_RESTART the read gives EINTR.
int WakeSignal() {
  static const int signal = [] {
    const int chosen = SIGRTMIN + 4;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(chosen, &action, nullptr);
    return chosen;
  }();
  return signal;
}

// The serving threads of one session, for the watcher to wake at a stop.
struct Servers {
  std::mutex lock;
  std::vector<pthread_t> running;  // under lock
  void Add() {
    std::lock_guard<std::mutex> hold(lock);
    running.push_back(pthread_self());
  }
  void Remove() {
    std::lock_guard<std::mutex> hold(lock);
    std::erase_if(running, [](pthread_t t) { return pthread_equal(t, pthread_self()); });
  }
  // Signals every thread still serving; false once none is.
  bool Wake() {
    std::lock_guard<std::mutex> hold(lock);
    for (pthread_t t : running) pthread_kill(t, WakeSignal());
    return !running.empty();
  }
};

// Serves requests through the door until the session ends or a stop is
// asked for. The thread waits for each request in a blocking read (a wait
// in poll before each read costs a request a second wake-up); the watcher
// wakes it for a stop with WakeSignal.
void ServeOn(Instance& in, Door& door, Servers& servers) {
  tServing = &in;
  servers.Add();
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, WakeSignal());
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  const int flags = fcntl(door.device(), F_GETFL);
  fcntl(door.device(), F_SETFL, flags & ~O_NONBLOCK);
  bool ended = false;  // the session ended (unmounted from outside)
  while (!in.stopRequested.load()) {
    if (door.ServeNext() == Door::Served::kEnded) {
      ended = true;
      break;
    }
  }
  // Once a stop is asked for, only the requests the kernel has queued
  // already are served, a bounded number, without waiting and without the
  // wake: above all the releases of handles closed just before the stop,
  // without which libfuse would never free what it keeps for them.
  pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  if (!ended) {
    fcntl(door.device(), F_SETFL, flags | O_NONBLOCK);
    for (int left = kServedAtStop; left > 0; --left) {
      if (door.ServeNext() != Door::Served::kServed) break;
    }
  }
  servers.Remove();
  // Whichever way this thread ended, the others end too.
  in.RequestStop();
}

// Watches the stop pipe and the mount table: reports the mount's flags
// after a remount, and at a stop wakes the serving threads until each has
// ended.
void Watch(Instance& in, MountWatch& watch, Servers& servers) {
  pollfd fds[2] = {{in.wake[0], POLLIN, 0}, {watch.Fd(), POLLPRI, 0}};
  for (;;) {
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      std::unique_lock<RequestLock> whole(in.requestLock);
      ReportMountFlags(in, watch);
    }
  }
  // A thread may be between its check and its read: signal again until
  // every one has gone.
  while (servers.Wake()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ServeRequests(std::shared_ptr<Instance> in, std::vector<std::unique_ptr<Door>> doors) {
  tServing = in.get();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  in->client.Mounted(in->options->MountPoint);
  {
    std::lock_guard<std::mutex> guard(in->lock);
    in->started = true;
  }
  in->changed.notify_all();

  MountWatch watch;
  ReportMountFlags(*in, watch);
  Servers servers;
  WakeSignal();
  // The other serving threads, each on its own door, and the watcher; they
  // block every signal but the wake, as this one does. A thread that cannot
  // be had leaves its door unused.
  std::thread watcher(Watch, std::ref(*in), std::ref(watch), std::ref(servers));
  std::vector<std::thread> others;
  for (size_t i = 1; i < doors.size(); ++i) {
    try {
      others.emplace_back(ServeOn, std::ref(*in), std::ref(*doors[i]), std::ref(servers));
    } catch (...) {
      break;
    }
  }
  ServeOn(*in, *doors.front(), servers);
  for (std::thread& t : others) t.join();
  watcher.join();
  doors.resize(1);  // closes the cloned devices

  // Handles the kernel will never release now: end them as Windows does at
  // unmount, so every item's handle count drops.
  in->heldByNode.clear();
  in->sharedOpens.clear();
  in->client.CloseAll();
  fuse_unmount(in->fs);
  in->closing = true;
  in->client.Unmounted();
  fuse_destroy(in->fs);
  in->fs = nullptr;
  {
    std::lock_guard<std::mutex> guard(in->lock);
    in->stopped = true;
  }
  in->changed.notify_all();
}

std::string TrimSlashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string MountPointText(const WCHAR* mountPoint) {
  size_t n = 0;
  while (mountPoint[n] != 0) ++n;
  return TrimSlashes(Utf8FromUtf16(std::u16string_view(mountPoint, n)));
}

// The kernel starts a mount's read-ahead at 128 KiB whatever the file system
// asks; sequential reads come in 1 MiB requests only once it is raised. Root
// may raise it; for anyone else this does nothing.
void RaiseReadAhead(const std::string& mountPoint) {
  struct stat st {};
  if (stat(mountPoint.c_str(), &st) != 0) return;
  std::string knob = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                     std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
  int fd = open(knob.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string value = std::to_string(kRequestBytes / 1024);
  ssize_t ignored = write(fd, value.data(), value.size());
  (void)ignored;
  close(fd);
}

std::vector<std::string> MountArguments(const DOKAN_OPTIONS& options, bool openToAll,
                                        bool keepsPosix) {
  std::vector<std::string> args = {"orbelune", "-o", "fsname=orbelune,subtype=orbelune"};
  if (options.Options & DOKAN_OPTION_WRITE_PROTECT) {
    args.push_back("-o");
    args.push_back("ro");
  }
  if (options.Options & BRIDGE_OPTION_NOATIME) {
    args.push_back("-o");
    args.push_back("noatime");
  }
  if ((options.Options & DOKAN_OPTION_DEBUG) && (options.Options & DOKAN_OPTION_STDERR)) {
    args.push_back("-d");  // libfuse traces every request on standard error
  }
  // Private unless asked: without allow_other the kernel lets nobody but the
  // mounting user in, root included.
  if (openToAll) {
    args.push_back("-o");
    args.push_back("allow_other");
    // Each user's items stay theirs: the kernel checks every access against
    // the modes and owners the volume keeps.
    if (keepsPosix) {
      args.push_back("-o");
      args.push_back("default_permissions");
    }
  }
  return args;
}

}  // namespace

RequestLock::RequestLock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

RequestLock::~RequestLock() {
  pthread_rwlock_destroy(&lock_);
}

Instance::Instance(DOKAN_OPTIONS* options, const DOKAN_OPERATIONS& operations)
    : options(options), client(operations, options) {}

Instance::~Instance() {
  if (thread.joinable()) {
    // The serving thread lets go last when the instance was closed from one
    // of its own callbacks; it is about to end by itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  if (wake[0] >= 0) close(wake[0]);
  if (wake[1] >= 0) close(wake[1]);
}

void Instance::RequestStop() {
  stopRequested.store(true);
  char one = 1;
  if (wake[1] >= 0) {
    ssize_t ignored = write(wake[1], &one, 1);
    (void)ignored;
  }
}

void InitLibrary() {
  std::lock_guard<std::mutex> guard(gLock);
  ++gInitCount;
}

void ShutdownLibrary() {
  std::vector<std::shared_ptr<Instance>> left;
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (gInitCount == 0 || --gInitCount > 0) return;
    left = gInstances;
  }
  for (const auto& in : left) CloseInstance(in.get());
}

int CreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations,
                     const ORBELUNE_POSIX_OPERATIONS* posix, DOKAN_HANDLE* handle) {
  if (handle != nullptr) *handle = nullptr;
  if (options == nullptr || operations == nullptr || handle == nullptr) return DOKAN_ERROR;
  if (options->Version < 200) return DOKAN_VERSION_ERROR;
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (gInitCount == 0) return DOKAN_ERROR;
  }
  if (options->MountPoint == nullptr) return DOKAN_MOUNT_POINT_ERROR;
  auto in = std::make_shared<Instance>(options, *operations);
  in->client.SetPosixOperations(posix);
  std::vector<std::unique_ptr<Door>> doors;
  for (uint32_t i = 0; i < BridgeThreadsOf(options->Options); ++i)
    doors.push_back(std::make_unique<Door>(*in));
  in->client.ReserveHandles(kReservedHandles);
  in->mountPoint = MountPointText(options->MountPoint);
  struct stat st {};
  if (in->mountPoint.empty() || stat(in->mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return DOKAN_MOUNT_POINT_ERROR;
  char resolved[PATH_MAX];
  in->mountPointReal =
      realpath(in->mountPoint.c_str(), resolved) != nullptr ? resolved : in->mountPoint;
  in->uid = geteuid();
  in->gid = getegid();
  in->openToAll = (options->Options & BRIDGE_OPTION_ALLOW_OTHER) != 0;

  std::vector<std::string> argText =
      MountArguments(*options, in->openToAll, in->client.KeepsPosix());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_operations fops = MakeOperations();
  in->fs = fuse_new(&args, &fops, sizeof(fops), in.get());
  fuse_opt_free_args(&args);
  if (in->fs == nullptr) return DOKAN_START_ERROR;
  if (fuse_mount(in->fs, in->mountPoint.c_str()) != 0) {
    fuse_destroy(in->fs);
    return DOKAN_MOUNT_ERROR;
  }
  fuse_session* se = fuse_get_session(in->fs);
  doors.front()->Open(se, fuse_session_fd(se), /*ownsDevice=*/false);
  in->maxWrite = doors.front()->MaxWriteBytes();
  PassRepliesThrough(*in);
  // More serving threads need libfuse's replies sent on the device of their
  // request, and devices of their own; without either, fewer serve.
  size_t opened = 1;
  while (in->findsNodes && opened < doors.size()) {
    const int device = CloneDevice(fuse_session_fd(se));
    if (device < 0) break;
    doors[opened]->Open(se, device, /*ownsDevice=*/true);
    in->maxWrite = std::min(in->maxWrite, doors[opened]->MaxWriteBytes());
    ++opened;
  }
  doors.resize(opened);
  if (pipe2(in->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    fuse_unmount(in->fs);
    fuse_destroy(in->fs);
    return DOKAN_START_ERROR;
  }
  try {
    in->thread = std::thread(ServeRequests, in, std::move(doors));
  } catch (...) {
    fuse_unmount(in->fs);
    fuse_destroy(in->fs);
    return DOKAN_START_ERROR;
  }
  {
    std::unique_lock<std::mutex> guard(in->lock);
    in->changed.wait(guard, [&] { return in->started; });
  }
  RaiseReadAhead(in->mountPoint);
  {
    std::lock_guard<std::mutex> guard(gLock);
    gInstances.push_back(in);
  }
  *handle = in.get();
  return DOKAN_SUCCESS;
}

bool RemoveMountPoint(const WCHAR* mountPoint) {
  if (mountPoint == nullptr) return false;
  std::string text = MountPointText(mountPoint);
  std::lock_guard<std::mutex> guard(gLock);
  for (const auto& in : gInstances) {
    if (in->mountPoint == text || in->mountPointReal == text) {
      in->RequestStop();
      return true;
    }
  }
  return false;
}

void CloseInstance(DOKAN_HANDLE handle) {
  std::shared_ptr<Instance> in;
  {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = std::find_if(gInstances.begin(), gInstances.end(),
                           [&](const auto& known) { return known.get() == handle; });
    if (it == gInstances.end()) return;
    in = std::move(*it);
    gInstances.erase(it);
  }
  in->RequestStop();
  // From one of its own callbacks the threads end once the request returns,
  // and the first frees the instance as it goes.
  if (in->thread.joinable() && tServing != in.get()) {
    in->thread.join();
  }
}

bool IsRunning(DOKAN_HANDLE handle) {
  std::shared_ptr<Instance> in = Known(handle);
  if (in == nullptr) return false;
  std::lock_guard<std::mutex> guard(in->lock);
  return !in->stopped;
}

bool WaitForStop(DOKAN_HANDLE handle, uint32_t milliseconds) {
  std::shared_ptr<Instance> in = Known(handle);
  if (in == nullptr) return true;
  std::unique_lock<std::mutex> guard(in->lock);
  auto stopped = [&] { return in->stopped; };
  if (milliseconds == 0xFFFFFFFFu) {
    in->changed.wait(guard, stopped);
    return true;
  }
  return in->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), stopped);
}

}  // namespace orbelune::bridge
