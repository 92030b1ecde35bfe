// --lock-memory: keeps the program's pages in RAM and out of reclaim, so a
// swap device on the drive never waits for the drive's own pages to come
// back from swap (which would deadlock the machine).
//
// Threads: call on the main thread before any other thread starts; the
// I/O-flusher mark is a per-thread flag that threads inherit when created.
#pragma once

#include <string>
#include <vector>

namespace orbelune {

struct MemoryLockOutcome {
  // mlockall succeeded: the program's pages, and every page it maps later,
  // stay in RAM.
  bool locked = false;
  // What was done, and each step refused with its reason, one line each.
  std::vector<std::string> notes;
};

// Locks the memory (mlockall(MCL_CURRENT | MCL_FUTURE)), marks the process
// as an I/O flusher (PR_SET_IO_FLUSHER) and sets its OOM score adjustment to
// -1000. A refused step is noted and the rest go on, except a refused lock,
// which ends the steps there.
MemoryLockOutcome LockProgramMemory();

}  // namespace orbelune
