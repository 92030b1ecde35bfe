// The bridge's one door to the kernel: every request of a mount comes in
// here, has its header read once, and goes to the one part that serves it:
//
//   a WRITE spliced into the pipe   -> in_place.cpp, bytes from the pipe
//   a READ, on a volume with a sink -> in_place.cpp, reply gathered in place
//   a GETATTR of a held node        -> open_directories.cpp, from its handle
//   anything else                   -> libfuse, then the nodes set aside
//
// The door also owns the one routine that writes a reply to the device for
// the requests libfuse never sees; libfuse writes its own.
//
// While large writes come in, requests are spliced from the device into a
// pipe, which takes the write's pages by reference; the bytes are then read
// from the pipe straight to where the volume stores them. The pipe has the
// size anyone may give one (1 MiB), so writes are asked for in pieces that
// fit it with their header. Other requests are read out of the pipe whole
// and served as usual. Each splice costs a system call, which only pays off
// for large writes, so splicing stops at any other request.
//
// Each serving thread has a door of its own, on a device of its own (the
// first thread's is the session's, the others' are clones of it): the kernel
// takes a reply only on the device its request came in on, and each thread
// serves in place and splices with its own buffers and pipe. Each thread
// waits on the mount's one queue blocked in its device's read, so a request
// wakes one thread once; a stop wakes it with a signal (session.cpp).
//
// Threads: a door belongs to one serving thread, which alone touches it; it
// keeps no state outside itself but for the instance's requestLock, which
// it holds while it serves each request (instance.h).
#pragma once

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fuse/instance.h"

namespace orbelune::bridge {

// One request as the kernel sent it, its header read once.
struct KernelRequest {
  fuse_in_header header{};
  // The rest of the request in memory, after the header.
  const unsigned char* body = nullptr;
  size_t bodyLength = 0;
  // Where the whole request is, as libfuse takes it.
  fuse_buf whole{};
  // A spliced WRITE: its fixed part is in `write`, its bytes (`waiting` of
  // them) still in the pipe.
  bool spliced = false;
  fuse_write_in write{};
  size_t waiting = 0;
};

class Door {
 public:
  // Makes the buffers reads are answered from and spliced requests are read
  // into, before anything is mounted (throws when there is no memory for
  // them): serving allocates none of them.
  explicit Door(Instance& in);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Opens on the mounted session and `device` (the session's own, or a
  // clone of it the door then owns), with the splice pipe for a volume that
  // takes bytes from a source; without one (or when it cannot hold a whole
  // write request) every request is read and copied as libfuse does.
  void Open(fuse_session* se, int device, bool ownsDevice);
  int device() const { return device_; }
  // The largest write request to ask the kernel for.
  uint32_t MaxWriteBytes() const;

  // Receives the next request and serves it. kAgain: there was none after
  // all. kEnded: the session is over.
  enum class Served { kServed, kAgain, kEnded };
  Served ServeNext();

  // Writes the whole reply to the request `unique`, as libfuse would: error
  // is 0 (then the pieces follow the header) or a negative errno. False when
  // the kernel refused it (the request was interrupted): a reply is taken
  // whole or not at all, so nothing is left to undo.
  bool Reply(uint64_t unique, int error, const iovec* pieces = nullptr, size_t count = 0);
  bool Reply(uint64_t unique, int error, const void* body, size_t length) {
    iovec piece{const_cast<void*>(body), length};
    return Reply(unique, error, &piece, 1);
  }

  Instance& instance() { return in_; }
  // A read's reply pieces, and the room for bytes read from a device that
  // keeps no mapped buffers (in_place.cpp).
  std::vector<iovec>& replyPieces() { return replyPieces_; }
  std::vector<unsigned char>& replyRoom() { return replyRoom_; }
  // The pipe's reading end, where a spliced write's bytes wait.
  int pipeOut() const { return pipe_[0]; }

 private:
  enum class Received { kReceived, kAgain, kEnded };
  // Receives only: from the device into libfuse's buffer, or through the
  // pipe.
  Received Receive(KernelRequest* request);
  Received ReceiveSpliced(KernelRequest* request);
  void ChooseSplicing(uint32_t opcode, size_t length);
  // Serves a request received whole, under the instance's requestLock.
  void Serve(KernelRequest& request);

  Instance& in_;
  fuse_session* se_ = nullptr;
  int device_ = -1;
  bool ownsDevice_ = false;
  int pipe_[2] = {-1, -1};
  // What requests are read into from the device (made at mount).
  std::vector<unsigned char> received_;
  // Whether the next request is spliced, the small writes since the last
  // large one, and the memory other requests spliced meanwhile are read
  // into (made at mount, kRequestBytes).
  bool splicing_ = false;
  int smallWrites_ = 0;
  std::vector<unsigned char> spliced_;
  std::vector<iovec> replyPieces_;
  std::vector<unsigned char> replyRoom_;
  // The reply header with the pieces after it, made once.
  std::vector<iovec> gathered_;
};

// Reads exactly n bytes of the pipe; false when it holds fewer.
bool ReadPipe(int fd, void* to, size_t n);
// Empties the pipe of whatever a request left in it, so the next splice
// starts on a request boundary.
void DrainPipe(int fd);
// A device of its own on the mount of `sessionDevice`, that does not block;
// -1 when the kernel cannot clone one.
int CloneDevice(int sessionDevice);

}  // namespace orbelune::bridge
