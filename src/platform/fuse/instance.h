// One mounted volume of the bridge: the FUSE session, its serving threads,
// and the I/O-manager client through which every request reaches the
// callbacks.
//
// Threads: the caller's thread (the program's main thread) creates and closes
// instances through the exported functions. The first serving thread starts
// the others and a watcher thread (which reports mount flags after a
// remount and wakes the serving threads for a stop), serves like them, and
// ends the mount once they have all ended; each serving thread owns its door to the
// kernel (door.h), made by the caller's thread before the threads start and
// touched by nobody else after. Serving threads share `client` and the node
// records below, under `requestLock` (see there). The caller's thread and the
// serving threads meet in the instance list (session.cpp, under its lock),
// the stop flag and wake pipe, and `started`/`stopped` (under `lock`).
#pragma once

#include <pthread.h>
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

// A lock held shared or whole, which lets a waiting whole holder in before
// new shared ones: a steady stream of reads must not keep a rename or an
// open out for good. A thread takes it once at a time.
class RequestLock {
 public:
  RequestLock();
  ~RequestLock();
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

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
  // Closes the wake pipe, and ends or lets go of the first serving thread
  // (which may itself drop the last reference).
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Asks the serving threads to stop; safe from any thread.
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

  // First serving thread only, once the others have ended: the volume has
  // been told it is unmounted.
  bool closing = false;
  // Held by every serving thread while it serves a request: shared by the
  // requests on a handle the kernel keeps open (reads, writes, fsync,
  // listings) and by lookups and attribute requests (by handle, by a held
  // node, or by path on a short-lived handle), which may run side by side
  // and only read the client's handle table and the records below; whole by
  // every other request (opens, releases, and those that change names, hold
  // nodes or set them aside). The volume's own locks come after it.
  RequestLock requestLock;
  // The handles of this mount, and its copy of the callback table: the table
  // changes only under requestLock held whole; callbacks on a kept handle run
  // under it shared.
  IoClient client;
  // The largest write request the kernel is asked for, as the doors can take
  // it (door.h); set before the serving threads start.
  uint32_t maxWrite = kRequestBytes;
  // Under requestLock (changed only while it is held whole): the nodes whose
  // attributes and opens the bridge serves from their handles, not by path
  // (open directories, and the nodes set aside below), and the kernel opens
  // beyond the first that share a handle (open_directories.cpp).
  std::unordered_map<uint64_t, std::vector<OpenHandle*>> heldByNode;
  std::unordered_map<OpenHandle*, int> sharedOpens;
  // Under requestLock held whole: libfuse's nodes whose name no longer leads
  // to their item are set aside under a hidden name, so that no request by
  // path reaches them (set_aside.cpp); these are the hidden names in use.
  std::unordered_set<std::string> hiddenNames;
  // Replies and notifications pass through the bridge (set before the
  // serving threads start), so it can find a directory's node by its path
  // and send each reply on the device its request came in on.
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
