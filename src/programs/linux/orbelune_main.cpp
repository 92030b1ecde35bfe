// orbelune: the volatile GPU-memory drive on Linux, mounted at a directory
// through the project's FUSE bridge library.
//
// Threads: the main thread runs everything here (linux_shell.cpp); the bridge
// serves the callbacks on a thread of its own while the drive is mounted.
// Signals are blocked in every thread and taken by the main loop through a
// signalfd, so no handler runs in the middle of a request.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/fuse/path_text.h"
#include "platform/posix/library_loader_posix.h"
#include "programs/linux/linux_shell.h"
#include "store/store_settings.h"
#include "store/vram_store.h"

namespace orbelune {
namespace {

// Used in two ways: joined to a directory as a file name, and bare, when dlopen searches the
// system's library path because the name has no slash.
constexpr const char* kBridgeLibrary = "liborbelune-bridge.so";
// The directory is a macro that expands to a string literal and is joined in at compile time. main
// passes the text on in the options for RunDrive.
constexpr const char* kInstallMessage =
    "Please install the Orbelune FUSE bridge library (liborbelune-bridge.so, next to the "
    "orbelune program or in " ORBELUNE_BRIDGE_DIR
    ") and libfuse3 (Debian packages fuse3 and libfuse3-3)";

// Command-line values override the stored settings for this run only.
using ProgramOptions = ShellOptions;

// What main does after parsing: kRun goes on to the drive, kDone means that help or version text
// has been printed and the exit status is 0, and kBadInput means that *error says why and the
// status is 2.
enum class ParseOutcome { kRun, kDone, kBadInput };

// Beside the program first (a build tree, an unpacked copy), then where the
// package puts it, relative to the program so that the tree may move; else
// the system's library search path.
std::string BridgeLibraryPath() {
  const std::string programDir = ExecutableDirectory();
  // The file name is joined on without a separator, so the program's directory has to end in a
  // slash, as the second entry does.
  for (const std::string& dir : {programDir, programDir + ORBELUNE_BRIDGE_DIR_FROM_PROGRAM "/"}) {
    const std::string path = dir + kBridgeLibrary;
    char resolved[PATH_MAX];
    // With the program's directory unknown, the candidates would be relative to the working
    // directory, and a library lying there by chance could be picked. The empty test rules that
    // out. realpath then gives one absolute path without links or "..".
    if (!programDir.empty() && access(path.c_str(), R_OK) == 0 &&
        realpath(path.c_str(), resolved) != nullptr)
      return resolved;
  }
  return kBridgeLibrary;
}

// The version, and the bridge library this program would use: whether it
// loads at all (libfuse3 missing shows here too).
void PrintVersion(std::ostream& out) {
  out << "orbelune " ORBELUNE_VERSION "\n";
  const std::string bridge = BridgeLibraryPath();
  // RTLD_NOW resolves every symbol at once, so a library that does not fit its dependencies fails
  // here and not at a first call. The library is loaded just for this report and closed again
  // below.
  void* module = dlopen(bridge.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // Read straight after the failure, because a later dl call replaces the message. It may be
    // null, and the name that was tried is printed then.
    const char* why = dlerror();
    out << "bridge library: cannot be loaded: " << (why != nullptr ? why : bridge) << "\n";
    return;
  }
  char found[PATH_MAX] = {};
  // A bare name says nothing about where the loader found the library, so the loader is asked for
  // its directory. If that fails, the name given to dlopen is printed.
  if (dlinfo(module, RTLD_DI_ORIGIN, found) != 0) found[0] = 0;
  out << "bridge library: " << (found[0] != 0 ? std::string(found) + "/" + kBridgeLibrary : bridge)
      << "\n";
  dlclose(module);
}

// The percentages, slot counts and thread limit are put in from the constants and functions that
// hold them. Other numbers are plain text and must be changed by hand along with the code: the 5m
// of kDefaultSaveEveryMs, and the 128M and 256M that follow from DeviceBytesForDrive and are
// repeated in CheckTogether.
void PrintUsage(std::ostream& out) {
  out << "Usage: orbelune [options] MOUNTPOINT\n"
         "       orbelune COMMAND\n"
         "Mounts a volatile drive held in GPU memory at the empty directory MOUNTPOINT and\n"
         "serves it until SIGINT, SIGTERM or 'orbelune stop'; SIGUSR1 unmounts or mounts it\n"
         "again (files are kept). The drive is yours alone unless --allow-other is given.\n"
         "A status line goes to standard error every 10 seconds. Only one copy runs per\n"
         "user: started again, it prints the running copy's status.\n"
         "\n"
         "Commands for the running copy:\n"
         "  status [--json]      the status line, the device and the mount (as JSON)\n"
         "  mount, unmount       mount the drive again, or take it offline (files are kept)\n"
         "  defrag [--force]     compact the drive's storage (unmounts it meanwhile;\n"
         "                       refused while files are open, unless --force)\n"
         "  stop                 unmount and end; every file on the drive is lost\n"
         "                       (unless the drive runs with --image)\n"
         "  save [FILE]          write an image of the drive to FILE (replaced whole);\n"
         "                       without FILE, to the drive's --image, adding what\n"
         "                       changed since its last save\n"
         "  set max-vram PCT     the stored share of the device's memory (default "
      << kDefaultVramPercent
      << ")\n"
         "  set big-buffer on|off  the stored number of cache slots (default off); both\n"
         "                       apply from the next start\n"
         "\n"
         "Settings are kept in $XDG_CONFIG_HOME/orbelune/settings (~/.config when unset);\n"
         "--max-vram and --big-buffer override them for one run and are not saved.\n"
         "\n"
         "Options:\n"
         "  --max-vram PCT       share of the device's memory to use, "
      << VramPercentRangeText() << "\n                       (default " << kDefaultVramPercent
      << "; a device that shares the host's memory takes\n"
         "                       at most half of it unless this, --size or a stored share\n"
         "                       chooses)\n"
      << "  --allow-other        open the drive to every user of the machine (a user other\n"
         "                       than root needs user_allow_other in /etc/fuse.conf;\n"
         "                       default: the drive is yours alone)\n"
         "  --big-buffer         "
      << SlotCountFor(true) << " host cache slots of 32 MiB instead of " << SlotCountFor(false)
      << "\n"
         "  --atime RULE         when reads move a file's access time: strict (every read),\n"
         "                       relatime (default: when it is older than the last change,\n"
         "                       or a day old) or off\n"
         "  --device-type TYPE   gpu (default) or any: any OpenCL device, e.g. a CPU runtime\n"
         "  --size BYTES         cap on the drive's size, at least 128M (256M with\n"
         "                       --big-buffer); K, M and G suffixes allowed (default: no\n"
         "                       cap beyond --max-vram)\n"
         "  --lock-memory        for swap on the drive: keep the program's memory in RAM\n"
         "                       (mlockall; the start fails without it), mark it as an\n"
         "                       I/O flusher and exempt it from the OOM killer (these two\n"
         "                       need CAP_SYS_RESOURCE); off by default\n"
         "  --load FILE          start with the contents of the drive image FILE\n"
         "  --image FILE         load FILE at start when it exists, and save the drive to\n"
         "                       it at a clean stop ('orbelune stop', SIGTERM, SIGINT)\n"
         "                       (default: no image; nothing is written to disk)\n"
         "  --save-every TIME    with --image, also save while running, every TIME:\n"
         "                       seconds, or with an s, m or h suffix (30s, 5m, 1h);\n"
         "                       0 saves only at the stop (default 5m). A save writes\n"
         "                       what changed since the last one\n"
         "  --threads N          how many threads serve the drive's requests, 1 to "
      << kBridgeMaxThreads
      << "\n"
         "                       (default: one per processor, at most "
      << kBridgeMaxThreads
      << ")\n"
         "  --sim-opencl FAULTS  for tests: a simulated device in host memory whose chosen\n"
         "                       transfers fail: none, or read@N[xK],write@N[xK],...\n"
         "  -h, --help           show this text\n"
         "  --version            show the program's version\n";
}

// Reads a decimal number with an optional K, M or G in powers of 1024; "2G" gives 2 * 2^30 =
// 2147483648. *out is written on success alone. Zero is refused, because a sizeCap of 0 stands for
// no cap.
bool ParseSize(const std::string& text, uint64_t* out) {
  // strtoull would take leading spaces and a sign, and turn "-1" into a huge number; asking for a
  // digit first keeps these out.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull reports overflow through errno and does not clear it on success, so an old value has
  // to be removed first.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  // Everything after the digits is the suffix, so "1GB" or "1 G" matches none of the cases and is
  // refused.
  std::string suffix(end);
  uint64_t scale = 1;
  if (suffix == "K" || suffix == "k") {
    scale = 1ull << 10;
  } else if (suffix == "M" || suffix == "m") {
    scale = 1ull << 20;
  } else if (suffix == "G" || suffix == "g") {
    scale = 1ull << 30;
  } else if (!suffix.empty()) {
    return false;
  }
  // The division tests for overflow before the multiplication could wrap around.
  if (value == 0 || value > UINT64_MAX / scale) return false;
  *out = value * scale;
  return true;
}

// A time for --save-every: whole seconds, or a number with s, m or h; 0
// (with or without a suffix) is off. Into milliseconds.
bool ParseDuration(const std::string& text, uint64_t* ms) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  const std::string suffix(end);
  // 0 marks an unknown suffix. "5m" gives 5 * 60000 = 300000 ms, the same as the default. Unlike
  // the size suffixes, these are taken in lower case only.
  const uint64_t scale = suffix.empty() || suffix == "s" ? 1000
                         : suffix == "m"                 ? 60000
                         : suffix == "h"                 ? 3600000
                                                         : 0;
  // A year is far beyond any use and keeps the sums in range.
  if (errno != 0 || scale == 0 || value > 366ull * 86400000 / scale) return false;
  *ms = value * scale;
  return true;
}

// The cap on device buffers that keeps the drive within --size: the drive
// holds one chunk per device buffer and per cache slot, less the one buffer
// kept spare for swapping. 0 when not even one buffer fits.
uint64_t DeviceBytesForDrive(const ProgramOptions& options) {
  // An option that was not given counts as the small number of slots.
  uint64_t slots = options.bigBuffer.value_or(false) ? 8 : 4;
  // Rounds down, so a part of a chunk at the end of the cap is not used.
  uint64_t chunks = options.sizeCap / ChunkSize;
  // The values are unsigned, and the subtraction below would wrap around for a cap smaller than
  // the slots.
  if (chunks < slots) return 0;
  // With a cap of 10 chunks and 4 slots this is 10 - 4 + 1 = 7 buffers; the drive then holds 7 + 4
  // - 1 = 10 chunks. At the minimum, 4 chunks for 4 slots, one buffer is left.
  return (chunks - slots + 1) * ChunkSize;
}

// The options that take a value, as the next argument.
bool TakesValue(const std::string& arg) {
  // This list and the branches of TakeValue must agree. A name that is only here would have its
  // value swallowed without effect, and one that is only there would be reported as an unknown
  // option. Names are compared whole, so "--size=1G" is not recognised.
  static const char* const kOptions[] = {"--atime",      "--max-vram", "--device-type",
                                         "--size",       "--load",     "--image",
                                         "--save-every", "--threads",  "--sim-opencl"};
  return std::find(std::begin(kOptions), std::end(kOptions), arg) != std::end(kOptions);
}

// Sets the option `arg` from its value `text`; false, with *error, when the
// value is not one it takes.
bool TakeValue(const std::string& arg, const std::string& text, ProgramOptions* options,
               bool* saveEveryGiven, std::string* error) {
  if (arg == "--atime") {
    if (text == "strict") {
      options->accessTimes = AccessTimeRule::kStrict;
    } else if (text == "relatime") {
      options->accessTimes = AccessTimeRule::kRelative;
    } else if (text == "off") {
      options->accessTimes = AccessTimeRule::kOff;
    } else {
      *error = "--atime takes strict, relatime or off, not '" + text + "'";
      return false;
    }
  } else if (arg == "--max-vram") {
    char* end = nullptr;
    long pct = std::strtol(text.c_str(), &end, 10);
    // strtol finds nothing wrong with an empty text, which therefore needs its own test. The test
    // of *end refuses trailing characters, as in "50%".
    if (text.empty() || *end != 0 || !IsVramPercent(pct)) {
      *error = "--max-vram takes a whole percentage from " + VramPercentRangeText() + ", not '" +
               text + "'";
      return false;
    }
    options->maxVramPercent = static_cast<int32_t>(pct);
  } else if (arg == "--device-type") {
    if (text != "gpu" && text != "any") {
      *error = "--device-type takes gpu or any, not '" + text + "'";
      return false;
    }
    options->anyDevice = text == "any";
  } else if (arg == "--size") {
    if (!ParseSize(text, &options->sizeCap)) {
      *error =
          "--size takes a number of bytes with an optional K, M or G suffix, not '" + text + "'";
      return false;
    }
  } else if (arg == "--load" || arg == "--image") {
    // One field holds the path for both options, so a second one of either kind would silently
    // replace the first.
    if (!options->imagePath.empty()) {
      *error = "only one of --load and --image may be given, once";
      return false;
    }
    std::error_code failed;
    // Made absolute now, so that the path keeps its meaning if the working directory changes.
    // Whether the file exists is not looked at here.
    options->imagePath = std::filesystem::absolute(text, failed).lexically_normal().string();
    if (failed || text.empty()) {
      *error = arg + " takes a file name, not '" + text + "'";
      return false;
    }
    // The one thing that tells the two options apart from here on: --load reads the image and
    // leaves it alone, --image also makes it the target of the saves.
    options->saveImageAtStop = arg == "--image";
  } else if (arg == "--save-every") {
    // A value of 0 is valid and turns the saves off while running, so *saveEveryGiven is needed to
    // tell it from an option that was not given.
    if (!ParseDuration(text, &options->saveEveryMs)) {
      *error = "--save-every takes a time such as 30s, 5m or 1h (0: off), not '" + text + "'";
      return false;
    }
    *saveEveryGiven = true;
  } else if (arg == "--threads") {
    char* end = nullptr;
    // Cleared first, because a number too large for a long shows only in errno and a clamped
    // result.
    errno = 0;
    const long threads = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || threads < 1 ||
        threads > static_cast<long>(kBridgeMaxThreads)) {
      *error = "--threads takes a number of threads from 1 to " +
               std::to_string(kBridgeMaxThreads) + ", not '" + text + "'";
      return false;
    }
    options->threads = static_cast<uint32_t>(threads);
  } else if (arg == "--sim-opencl") {
    std::vector<SimTransferFault> faults;
    // Parsed into a list of its own, so the options stay as they were on failure. ParseSimFaults
    // gets the error string for its own message.
    if (!ParseSimFaults(text, &faults, error)) return false;
    options->simOpenCl = true;
    options->simFaults = faults;
  }
  return true;
}

// What no single option decides: the options that need each other, and the
// mount point.
ParseOutcome CheckTogether(ProgramOptions* options, bool saveEveryGiven, std::string* error) {
  // Runs after the last argument, so --save-every may stand before --image. An explicit 0 asks for
  // no saves and is accepted without an image.
  if (saveEveryGiven && options->saveEveryMs != 0 && !options->saveImageAtStop) {
    *error = "--save-every saves to the drive's image: it needs --image FILE";
    return ParseOutcome::kBadInput;
  }
  // The default applies just to --image without --save-every. An explicit 0 stays 0, and without
  // --image the field keeps its initial 0.
  if (options->saveImageAtStop && !saveEveryGiven) options->saveEveryMs = kDefaultSaveEveryMs;
  // Only whether the result is zero matters here; sizeCap itself stays in bytes as given. Checked
  // this late because --big-buffer, which doubles the minimum, may follow --size.
  if (options->sizeCap != 0 && DeviceBytesForDrive(*options) == 0) {
    *error = std::string("--size must be at least ") +
             (options->bigBuffer.value_or(false) ? "256M" : "128M") +
             ": the host cache slots alone hold that much";
    return ParseOutcome::kBadInput;
  }
  if (options->mountPoint.empty()) {
    *error = "no mount point given";
    return ParseOutcome::kBadInput;
  }
  // The directory itself is checked before each mount (mount_point.h).
  std::u16string wide;
  // The converted text is dropped; the call is made to learn whether the path can be converted at
  // all.
  if (!Utf16FromUtf8(options->mountPoint, &wide)) {
    *error = "mount point '" + options->mountPoint + "' is not UTF-8 text";
    return ParseOutcome::kBadInput;
  }
  return ParseOutcome::kRun;
}

// Goes through the arguments from left to right and stops at the first error or at a help or
// version option, so what follows these is not looked at. Checks that concern several options are
// left to CheckTogether. A repeated option such as --size takes its last value.
ParseOutcome ParseArguments(int argc, char** argv, ProgramOptions* options, std::string* error) {
  bool saveEveryGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves the loop's own index on, so the value is not read again as an argument. It is taken
    // whatever it looks like: in "--load --image", the second word is the file name.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      PrintUsage(std::cout);
      return ParseOutcome::kDone;
    } else if (arg == "--version") {
      PrintVersion(std::cout);
      return ParseOutcome::kDone;
    } else if (arg == "--allow-other") {
      options->allowOther = true;
    } else if (arg == "--lock-memory") {
      options->lockMemory = true;
    } else if (arg == "--big-buffer") {
      options->bigBuffer = true;
    } else if (TakesValue(arg)) {
      if (!value(&text) || !TakeValue(arg, text, options, &saveEveryGiven, error))
        return ParseOutcome::kBadInput;
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option " + arg;
      return ParseOutcome::kBadInput;
    } else if (options->mountPoint.empty()) {
      options->mountPoint = arg;
    } else {
      *error = "only one mount point may be given";
      return ParseOutcome::kBadInput;
    }
  }
  return CheckTogether(options, saveEveryGiven, error);
}

}  // namespace
}  // namespace orbelune

int main(int argc, char** argv) {
  using namespace orbelune;
  // Handled before the other commands because its file name has to be made absolute in this
  // process; the running copy may have another working directory.
  if (argc > 1 && std::string(argv[1]) == "save") return RunSaveCommand(argc, argv);
  // Only the first argument can be a command, and a command wins over a mount point: a directory
  // called "save" has to be given as "./save".
  if (argc > 1 && IsControlCommand(argv[1])) {
    std::string command = argv[1];
    // The words travel as one line with single spaces, as in "set max-vram 50".
    for (int i = 2; i < argc; ++i) command += std::string(" ") + argv[i];
    return RunClientCommand(command);
  }
  ProgramOptions options;
  std::string error;
  switch (ParseArguments(argc, argv, &options, &error)) {
    case ParseOutcome::kDone:
      return 0;
    case ParseOutcome::kBadInput:
      std::cerr << "orbelune: " << error << "\nTry 'orbelune --help'.\n";
      // 2 stands for a wrong command line, apart from the 1 that RunDrive answers when the first
      // mount cannot be made.
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  // Blocked before any thread starts, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Unblocked, SIGUSR1 would end the process by default, though here it asks for an unmount or a
  // mount.
  sigaddset(&signals, SIGUSR1);
  // From here on a signal stays pending until it is taken, so a SIGTERM during the start is not
  // lost and does not cut the start short. RunDrive relies on this mask and gets the same set.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The same search that --version reports, so both name the same library.
  options.bridgeLibrary = BridgeLibraryPath();
  options.installMessage = kInstallMessage;
  return RunDrive(options, signals);
}
