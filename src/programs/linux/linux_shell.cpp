#include "programs/linux/linux_shell.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include "app/control_commands.h"
#include "app/form_vram.h"
#include "platform/opencl/opencl_runtime.h"
#include "platform/posix/control_socket_posix.h"
#include "platform/posix/durable_files_posix.h"
#include "platform/posix/library_loader_posix.h"
#include "platform/posix/memory_lock_posix.h"
#include "platform/posix/os_services_posix.h"
#include "platform/posix/settings_file_posix.h"
#include "programs/linux/linux_panel.h"
#include "programs/linux/mount_point.h"
#include "store/device_pages.h"

namespace orbelune {

namespace {

constexpr auto kStatusPeriod = std::chrono::milliseconds(10000);
// Store reports are drained, and the mount is watched, at least this often:
// an unmount from outside shows within a second.
constexpr int kWatchPeriodMs = 250;

// Image progress on standard error: a rewritten line on a terminal, plain
// lines in a log (the journal, or the running drive's output while it serves
// a save asked for through the control socket).
class StderrProgress : public ProgressOutput {
 public:
  explicit StderrProgress(OsServices& os) : os_(os), terminal_(isatty(STDERR_FILENO) == 1) {}
  bool Terminal() const override { return terminal_; }
  void Write(std::string_view text) override {
    if (!terminal_) std::cerr << "orbelune: ";
    std::cerr << text << std::flush;
  }
  uint64_t NowMs() override { return os_.TickCount64(); }

 private:
  OsServices& os_;
  const bool terminal_;
};

// "<exit status>\n<text>" on the wire.
std::string EncodeAnswer(const ControlAnswer& answer) {
  return std::to_string(answer.ExitStatus) + "\n" + answer.Text;
}

void DrainReports(PosixOsServices& os, TFormVRAM& form) {
  for (const auto& [wparam, code] : os.DrainReports()) {
    form.NoteStoreReport(wparam, code);
    if (!form.StoreErrorText.empty()) std::cerr << "orbelune:" << form.StoreErrorText << std::endl;
  }
}

// Asked while the drive is mounted: a folder on the same device as the
// mount point is on the drive.
bool OnDrive(const std::string& path, const std::string& mountPoint) {
  struct stat folder {
  }, mount{};
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return stat(dir.c_str(), &folder) == 0 && stat(mountPoint.c_str(), &mount) == 0 &&
         folder.st_dev == mount.st_dev;
}

// The command failed before any copy answered: says why, and (as scripts
// asking for JSON get JSON whatever happens) says it in JSON too.
int NoAnswer(const std::string& command, const std::string& why, const std::string& jsonError) {
  std::cerr << "orbelune: " << why << "\n";
  if (command == "status --json") std::cout << NotRunningJson(jsonError) << std::flush;
  return 1;
}

int AskRunningCopy(const std::string& socketPath, const std::string& command) {
  std::string reply, error;
  switch (SendControlRequest(socketPath, command, &reply, &error)) {
    case ClientResult::kNoServer:
      return NoAnswer(command, "no running copy answers at " + socketPath, "");
    case ClientResult::kError:
      return NoAnswer(command, error, error);
    case ClientResult::kAnswered:
      break;
  }
  const size_t newline = reply.find('\n');
  if (newline == std::string::npos) {
    const std::string why = "the running copy gave no answer";
    return NoAnswer(command, why, why);
  }
  std::cout << reply.substr(newline + 1) << std::flush;
  return std::atoi(reply.substr(0, newline).c_str());
}

}  // namespace

bool IsControlCommand(const std::string& word) {
  return word == "status" || word == "mount" || word == "unmount" || word == "defrag" ||
         word == "stop" || word == "set" || word == "save" || word == "sleep" || word == "wake";
}

int RunSaveCommand(int argc, char** argv) {
  if (argc == 2) return RunClientCommand("save");  // to the drive's own image
  if (argc != 3 || argv[2][0] == '\0') {
    std::cerr << "orbelune: usage: orbelune save [FILE]\n";
    return 2;
  }
  std::error_code failed;
  const std::string path = std::filesystem::absolute(argv[2], failed).lexically_normal().string();
  if (failed || path.find('\n') != std::string::npos) {
    std::cerr << "orbelune: cannot use '" << argv[2] << "' as a file name\n";
    return 2;
  }
  return RunClientCommand("save " + path);
}

int RunClientCommand(const std::string& command) {
  std::string error;
  const std::string path = ControlSocketPath(&error);
  if (path.empty()) return NoAnswer(command, error, error);
  return AskRunningCopy(path, command);
}

namespace {

// A path that names no directory is a mistake (a mistyped command, say)
// even while another copy runs. The deep check, before the store is set up:
// a mount that cannot work is told at once.
bool MountPointUsable(const ShellOptions& options, bool deep) {
  const MountPointCheck check = CheckMountPoint(options.mountPoint, options.allowOther, deep);
  if (!deep) {
    if (check.noDirectory) std::cerr << "orbelune: " << check.problem << "\n";
    return !check.noDirectory;
  }
  if (!check.note.empty()) std::cerr << "orbelune: " << check.note << "\n";
  if (!check.problem.empty()) std::cerr << "orbelune: " << check.problem << "\n";
  return check.problem.empty();
}

// Single instance: a copy that answers on the socket keeps the drive. The
// exit status when one does; none when this copy goes on (with the server
// listening, or without commands when it cannot).
std::optional<int> OpenControlServer(ControlServer& server) {
  std::string error;
  const std::string socketPath = ControlSocketPath(&error);
  if (socketPath.empty()) {
    std::cerr << "orbelune: " << error << "; running without commands\n";
    return std::nullopt;
  }
  switch (server.Open(socketPath, &error)) {
    case ControlServer::OpenResult::kInUse:
      std::cerr << "orbelune: already running; its status:\n";
      return AskRunningCopy(socketPath, "status") == 0 ? 0 : 1;
    case ControlServer::OpenResult::kError:
      std::cerr << "orbelune: " << error << "; running without commands\n";
      break;
    case ControlServer::OpenResult::kListening:
      break;
  }
  return std::nullopt;
}

// Before the device is set up, and before any thread starts: its buffers
// and the serving threads are then locked and marked as well.
bool LockMemoryIfAsked(const ShellOptions& options) {
  if (!options.lockMemory) return true;
  const MemoryLockOutcome locking = LockProgramMemory();
  for (const std::string& note : locking.notes)
    std::cerr << "orbelune: --lock-memory: " << note << "\n";
  return locking.locked;
}

// The program's seams and the program object over them, for one run.
struct Drive {
  explicit Drive(const ShellOptions& options)
      : options(options),
        runtime(options.simOpenCl ? MakeSimOpenCl(options.simFaults) : LoadOpenClRuntime(loader)),
        cl(*runtime),
        view(options.mountPoint, options.allowOther),
        settings(SettingsFile::DefaultUserFile(), SettingsFile::kMachineFile),
        form(AppSeams{cl, os, view, settings, drives, programPath, loader}, Launch()) {
    view.OnProcessMessages = [this] { DrainReports(os, form); };
  }

  LaunchOptions Launch() {
    LaunchOptions launch;
    launch.DriverLibraryName = options.bridgeLibrary;
    launch.InstallMessage = options.installMessage;
    launch.AnyDeviceType = options.anyDevice;
    launch.AccessTimes = options.accessTimes;
    launch.DriveBytesCap = options.sizeCap;
    launch.BigBuffer = options.bigBuffer;
    launch.MaxVramPercent = options.maxVramPercent;
    launch.ExtraDriverOptions = options.allowOther ? BRIDGE_OPTION_ALLOW_OTHER : 0;
    // Shown in the mount's options, as on other file systems (libfuse can
    // make a mount noatime, never strictatime).
    if (options.accessTimes == AccessTimeRule::kOff)
      launch.ExtraDriverOptions |= BRIDGE_OPTION_NOATIME;
    const uint32_t threads =
        options.threads != 0 ? options.threads : std::min(os.ProcessorCount(), kBridgeMaxThreads);
    launch.ExtraDriverOptions |= BridgeThreadsOption(threads);
    launch.ImagePath = options.imagePath;
    launch.SaveImageAtStop = options.saveImageAtStop;
    launch.SaveEveryMs = options.saveEveryMs;
    launch.ImageFiles = &imageFiles;
    const std::string mountPoint = options.mountPoint;
    launch.ImagePathOnDrive = [mountPoint](const std::string& path) {
      return OnDrive(path, mountPoint);
    };
    launch.DeviceWrittenBytes = [this] { return cl.WrittenBytes(); };
    launch.ImageProgress = &progress;
    return launch;
  }

  // The store, the image and the first mount; false when the program must
  // end (it has said why).
  bool Start() {
    if (!form.FormCreate()) return false;
    if (!form.ImageNote.empty()) std::cerr << "orbelune: " << form.ImageNote << "\n";
    if (form.Store.HeldToSharedMemoryLimit) {
      std::cerr << "orbelune: the device keeps its buffers in the host's memory, so the drive "
                   "takes at most half of that memory; --max-vram or --size choose otherwise\n";
    }
    std::cerr << "orbelune: store of " << form.Store.Capacity() / 1048576 << " MiB in "
              << form.Store.ChunkCount << " chunks\n";
    if (!form.Binding.DriverReady) {
      std::cerr << "orbelune: " << loader.LastError() << "\n"
                << "orbelune: running without a drive; 'orbelune stop' or Ctrl-C ends it\n";
    } else if (!form.Binding.DriveMounted) {
      // The binding has said why. Only files loaded from an image can be on
      // the drive yet, and the image still holds them.
      form.FormDestroy();
      return false;
    }
    form.FormShow();  // the first status line
    return true;
  }

  // Store reports and a mount ended from outside, at every turn of the loop.
  void Watch() {
    DrainReports(os, form);
    if (form.Binding.NoticeOutsideUnmount()) {
      std::cerr << "orbelune: the drive was unmounted from outside (fusermount3 -u or umount); "
                   "its files are kept, and 'orbelune mount' mounts them at "
                << options.mountPoint << " again" << std::endl;
    }
  }

  void TakeSignals(int signalFd) {
    signalfd_siginfo info{};
    while (read(signalFd, &info, sizeof(info)) == sizeof(info)) {
      if (info.ssi_signo == SIGUSR1) form.ToggleMount();
      if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) form.ButtonExitClick();
    }
  }

  void ServeCommands(ControlServer& server) {
    server.ServePending([&](const std::string& command) {
      view.BeginCapture();
      ControlAnswer answer =
          RunControlCommand(form, view, command, view.DeviceLabel(), view.MountPoint());
      answer.Text = view.EndCapture() + answer.Text;
      return EncodeAnswer(answer);
    });
  }

  // Until SIGINT, SIGTERM or the stop command: signals, commands, store
  // reports and the status line.
  void Serve(ControlServer& server, int signalFd) {
    auto nextStatus = std::chrono::steady_clock::now() + kStatusPeriod;
    while (!view.QuitRequested()) {
      pollfd fds[2] = {{signalFd, POLLIN, 0}, {server.Fd(), POLLIN, 0}};
      const auto untilStatus = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   nextStatus - std::chrono::steady_clock::now())
                                   .count();
      const int64_t untilSave =
          static_cast<int64_t>(std::min<uint64_t>(form.MsUntilImageSave(), kWatchPeriodMs));
      const int timeout = static_cast<int>(
          std::clamp<int64_t>(std::min(untilStatus, untilSave), 0, kWatchPeriodMs));
      poll(fds, 2, timeout);
      Watch();
      if (fds[0].revents & POLLIN) TakeSignals(signalFd);
      if (!view.QuitRequested() && (fds[1].revents & POLLIN)) ServeCommands(server);
      std::string saveReport;
      if (!view.QuitRequested() && !form.SaveImageIfDue(&saveReport))
        std::cerr << "orbelune: " << saveReport << std::endl;
      if (!view.QuitRequested() && view.TimerRunning() &&
          std::chrono::steady_clock::now() >= nextStatus) {
        form.RefreshStatus();
        nextStatus = std::chrono::steady_clock::now() + kStatusPeriod;
      }
    }
  }

  // The exit status, once the program object is gone.
  int Stop() {
    form.FormDestroy();
    DrainReports(os, form);
    if (options.saveImageAtStop && !form.ImageSaveFailed()) {
      std::cerr << "orbelune: stopped; " << form.ImageNote << std::endl;
    } else {
      std::cerr << "orbelune: stopped; the drive's files are gone" << std::endl;
    }
    return view.ExitCode();
  }

  const ShellOptions& options;
  PosixOsServices os;
  PosixLibraryLoader loader;
  std::unique_ptr<ClApi> runtime;
  DevicePageMeter cl;
  LinuxPanel view;
  SettingsFile settings;
  PosixDriveProbe drives;
  PosixProgramPath programPath;
  PosixDurableFiles imageFiles;
  StderrProgress progress{os};  // form's image work calls it, from the main thread
  TFormVRAM form;
};

}  // namespace

int RunDrive(const ShellOptions& options, const sigset_t& signals) {
  if (!MountPointUsable(options, false)) return 1;
  ControlServer server;
  if (const std::optional<int> answered = OpenControlServer(server)) return *answered;
  if (!MountPointUsable(options, true)) return 1;
  if (!LockMemoryIfAsked(options)) return 1;

  Drive drive(options);
  if (!drive.Start()) return 1;
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) std::cerr << "orbelune: signalfd failed; stop with 'orbelune stop'\n";
  drive.Serve(server, signalFd);

  // No request can reach a program that is going away.
  server.Close();
  if (signalFd >= 0) close(signalFd);
  return drive.Stop();
}

}  // namespace orbelune
