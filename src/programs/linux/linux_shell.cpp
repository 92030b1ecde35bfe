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

// "<exit status>\n<text>" on the wire.
std::string EncodeAnswer(const ControlAnswer& answer) {
  return std::to_string(answer.ExitStatus) + "\n" + answer.Text;
}

void DrainReports(PosixOsServices& os, TFormVRAM& form) {
  for (const auto& [wparam, code] : os.DrainReports()) {
    form.WndProc(WM_APP, wparam, code);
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

int RunDrive(const ShellOptions& options, const sigset_t& signals) {
  // A path that names no directory is a mistake (a mistyped command, say)
  // even while another copy runs.
  const MountPointCheck path = CheckMountPoint(options.mountPoint, options.allowOther, false);
  if (path.noDirectory) {
    std::cerr << "orbelune: " << path.problem << "\n";
    return 1;
  }

  // Single instance: a copy that answers on the socket keeps the drive.
  std::string error;
  const std::string socketPath = ControlSocketPath(&error);
  ControlServer server;
  if (socketPath.empty()) {
    std::cerr << "orbelune: " << error << "; running without commands\n";
  } else {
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
  }

  // Before the store is set up: a mount that cannot work is told at once.
  const MountPointCheck check = CheckMountPoint(options.mountPoint, options.allowOther, true);
  if (!check.note.empty()) std::cerr << "orbelune: " << check.note << "\n";
  if (!check.problem.empty()) {
    std::cerr << "orbelune: " << check.problem << "\n";
    return 1;
  }

  // Before the device is set up, and before any thread starts: its buffers
  // and the serving thread are then locked and marked as well.
  if (options.lockMemory) {
    const MemoryLockOutcome locking = LockProgramMemory();
    for (const std::string& note : locking.notes)
      std::cerr << "orbelune: --lock-memory: " << note << "\n";
    if (!locking.locked) return 1;
  }

  PosixOsServices os;
  PosixLibraryLoader loader;
  std::unique_ptr<ClApi> runtime =
      options.simOpenCl ? MakeSimOpenCl(options.simFaults) : LoadOpenClRuntime(loader);
  DevicePageMeter cl(*runtime);
  LinuxPanel view(options.mountPoint, options.allowOther);
  SettingsFile settings(SettingsFile::DefaultUserFile(), SettingsFile::kMachineFile);
  PosixDriveProbe drives;
  PosixProgramPath programPath;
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
  PosixDurableFiles imageFiles;
  launch.ImagePath = options.imagePath;
  launch.SaveImageAtStop = options.saveImageAtStop;
  launch.SaveEveryMs = options.saveEveryMs;
  launch.ImageFiles = &imageFiles;
  launch.ImagePathOnDrive = [&options](const std::string& path) {
    return OnDrive(path, options.mountPoint);
  };
  launch.DeviceWrittenBytes = [&cl] { return cl.WrittenBytes(); };
  TFormVRAM form(AppSeams{cl, os, view, settings, drives, programPath, loader}, launch);
  view.OnProcessMessages = [&] { DrainReports(os, form); };

  if (!form.FormCreate()) return 1;
  if (!form.ImageNote.empty()) std::cerr << "orbelune: " << form.ImageNote << "\n";
  if (form.Store.HeldToSharedMemoryLimit) {
    std::cerr << "orbelune: the device keeps its buffers in the host's memory, so the drive takes "
                 "at most half of that memory; --max-vram or --size choose otherwise\n";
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
    return 1;
  }
  form.FormShow();  // the first status line

  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) std::cerr << "orbelune: signalfd failed; stop with 'orbelune stop'\n";
  auto nextStatus = std::chrono::steady_clock::now() + kStatusPeriod;
  while (!view.QuitRequested()) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {server.Fd(), POLLIN, 0}};
    const auto untilStatus = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 nextStatus - std::chrono::steady_clock::now())
                                 .count();
    const int64_t untilSave =
        static_cast<int64_t>(std::min<uint64_t>(form.MsUntilImageSave(), kWatchPeriodMs));
    const int timeout =
        static_cast<int>(std::clamp<int64_t>(std::min(untilStatus, untilSave), 0, kWatchPeriodMs));
    poll(fds, 2, timeout);
    DrainReports(os, form);
    if (form.Binding.NoticeOutsideUnmount()) {
      std::cerr << "orbelune: the drive was unmounted from outside (fusermount3 -u or umount); "
                   "its files are kept, and 'orbelune mount' mounts them at "
                << options.mountPoint << " again" << std::endl;
    }

    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      while (read(signalFd, &info, sizeof(info)) == sizeof(info)) {
        if (info.ssi_signo == SIGUSR1) form.ButtonMountClick();
        if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) form.ButtonExitClick();
      }
    }
    if (!view.QuitRequested() && (fds[1].revents & POLLIN)) {
      server.ServePending([&](const std::string& command) {
        view.BeginCapture();
        ControlAnswer answer =
            RunControlCommand(form, view, command, view.DeviceLabel(), view.MountPoint());
        answer.Text = view.EndCapture() + answer.Text;
        return EncodeAnswer(answer);
      });
    }
    std::string saveReport;
    if (!view.QuitRequested() && !form.SaveImageIfDue(&saveReport))
      std::cerr << "orbelune: " << saveReport << std::endl;
    if (!view.QuitRequested() && view.TimerRunning() &&
        std::chrono::steady_clock::now() >= nextStatus) {
      form.Timer1Timer();
      nextStatus = std::chrono::steady_clock::now() + kStatusPeriod;
    }
  }

  // No request can reach a program that is going away.
  server.Close();
  if (signalFd >= 0) close(signalFd);
  form.FormDestroy();
  DrainReports(os, form);
  if (options.saveImageAtStop && !form.ImageSaveFailed()) {
    std::cerr << "orbelune: stopped; " << form.ImageNote << std::endl;
  } else {
    std::cerr << "orbelune: stopped; the drive's files are gone" << std::endl;
  }
  return view.ExitCode();
}

}  // namespace orbelune
