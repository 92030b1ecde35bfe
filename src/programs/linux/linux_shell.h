// The Linux program around the program object: single instance through the
// control socket, the main loop (signals, control requests, store reports,
// the 10-second status line), and the client side of the commands.
//
// Threads: all of it runs on the main thread; the bridge library serves the
// volume's requests on its own thread while the drive is mounted.
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "programs/linux/sim_opencl.h"
#include "tree/file_tree.h"

namespace orbelune {

// How often a drive with --image is saved while it runs, unless --save-every says.
inline constexpr uint64_t kDefaultSaveEveryMs = 5 * 60 * 1000;

struct ShellOptions {
  std::string mountPoint;
  // Given on the command line: used for this run, never saved.
  std::optional<int32_t> maxVramPercent;
  std::optional<bool> bigBuffer;
  bool anyDevice = false;
  uint64_t sizeCap = 0;  // the whole drive, 0 = no cap
  // The drive is open to every user, not only to the one who mounts it.
  bool allowOther = false;
  // --atime: Linux's default unless asked.
  AccessTimeRule accessTimes = AccessTimeRule::kRelative;
  // --lock-memory: the program's pages stay in RAM, for swap on the drive.
  bool lockMemory = false;
  // --threads: how many threads serve the mount; 0: one per processor, at
  // most kBridgeMaxThreads.
  uint32_t threads = 0;
  // Tests: the simulated runtime instead of the system's, with these faults.
  bool simOpenCl = false;
  std::vector<SimTransferFault> simFaults;
  // A drive image, absolute: --load (must exist) or --image (loaded when it
  // exists, saved at a clean stop).
  std::string imagePath;
  bool saveImageAtStop = false;
  uint64_t saveEveryMs = 0;  // with --image: --save-every, kDefaultSaveEveryMs unless given
  std::string bridgeLibrary;
  std::string installMessage;
};

// Serves the drive until SIGINT, SIGTERM or the stop command. With another
// copy running, prints its status and answers 0 without starting. A first
// mount that cannot be made says why and answers 1. `signals` are blocked in
// every thread already and are taken here.
int RunDrive(const ShellOptions& options, const sigset_t& signals);

// The words that make `orbelune WORD ...` a command for the running copy.
bool IsControlCommand(const std::string& word);
// Sends the command, prints the answer on standard output; the exit status.
int RunClientCommand(const std::string& command);
// `orbelune save FILE`: FILE made absolute here, where the user's working
// directory is known.
int RunSaveCommand(int argc, char** argv);

}  // namespace orbelune
