// One mounted volume of the bridge: the FUSE session, its serving thread, and
// the I/O-manager client through which every request reaches the callbacks.
//
// Threads: the caller's thread (the program's main thread) creates and closes
// instances through the exported functions; each instance's serving thread
// runs every request, one at a time, and alone touches `client` and
// `closing`. The two meet in the instance list (session.cpp, under its lock),
// the stop flag and wake pipe, and `started`/`stopped` (under `lock`). The
// serving thread owns its door to the kernel (door.h), made by the caller's
// thread before the thread starts and touched by nobody else after.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/io_client.h"
#include "core/driver_abi.h"

struct fuse;
struct fuse_operations;

namespace orbelune::bridge {

// Largest read or write request the kernel is asked to send.
inline constexpr uint32_t kRequestBytes = 1u << 20;
// Open handles whose records are made at mount; more are made as needed.
inline constexpr size_t kReservedHandles = 4096;

// The handles of a libfuse node left under a name that leads elsewhere now:
// the node's directory (0 when known only by its path) and its name there.
struct SetAside {
  std::vector<OpenHandle*> handles;
  uint64_t directory;
  std::string directoryPath;
  std::string name;
};

class Instance {
 public:
  Instance(DOKAN_OPTIONS* options, const DOKAN_OPERATIONS& operations);
  // Closes the wake pipe, and ends or lets go of the serving thread (which
  // may itself drop the last reference).
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Asks the serving thread to stop; safe from any thread.
  void RequestStop();

  DOKAN_OPTIONS* const options;
  std::string mountPoint;      // as given
  std::string mountPointReal;  // resolved before mounting
  struct fuse* fs = nullptr;
  int wake[2] = {-1, -1};
  uid_t uid = 0;
  gid_t gid = 0;
  // Mounted for every user (allow_other), as the program's caller asked.
  bool openToAll = false;
  std::thread thread;

  // Serving thread only: the volume has been told it is unmounted.
  bool closing = false;
  // Serving thread only: the handles of this mount, and its copy of the
  // callback table.
  IoClient client;
  // Serving thread only: what libfuse's path-based handlers need of the
  // request being served and libfuse cannot pass them, noted by the door
  // (NoteRequest, open_directories.cpp) and by the bridge's own requests
  // (set_aside.cpp): its opcode, the node it is about, and for a rename the
  // target's directory node and name.
  uint32_t requestOpcode = 0;
  uint64_t requestNode = 0;
  uint64_t requestNewDirectory = 0;
  std::string requestNewName;
  // The largest write request the kernel is asked for, as the door can take
  // it (door.h); set before the serving thread starts.
  uint32_t maxWrite = kRequestBytes;
  // Serving thread only: the nodes whose attributes and opens the bridge
  // serves from their handles, not by path (open directories, and the nodes
  // set aside below), and the kernel opens beyond the first that share a
  // handle (open_directories.cpp).
  std::unordered_map<uint64_t, std::vector<OpenHandle*>> heldByNode;
  std::unordered_map<OpenHandle*, int> sharedOpens;
  // Serving thread only: libfuse's nodes whose name no longer leads to their
  // item are set aside under a hidden name, so that no request by path
  // reaches them (set_aside.cpp): the hidden names in use, the handles whose
  // node is set aside once the request is done, and the one being set aside.
  std::unordered_set<std::string> hiddenNames;
  std::vector<SetAside> toSetAside;
  const SetAside* settingAside = nullptr;
  // Replies and notifications pass through the bridge (set before the
  // serving thread starts), so it can find a directory's node by its path.
  bool findsNodes = false;

  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> stopRequested{false};
};

// The request handlers, in libfuse's table (requests.cpp).
fuse_operations MakeOperations();

// The instance whose request is running on this thread.
Instance& Current();

// What stat shows of the handle's item; 0 or a negative errno.
int StatOf(Instance& in, OpenHandle& h, struct stat* st);

}  // namespace orbelune::bridge
