// The request a serving thread is serving, as the kernel sent it.
//
// libfuse's high-level API hands its handlers paths, never the kernel's node
// ids nor a rename's target directory, yet some handlers need them (opendir
// files its handle under the node, unlink, rmdir and rename set other nodes
// aside). So the door notes what they need for the length of one request,
// and they read it through ThisRequest(). The note is the thread's own, not
// the instance's: with several serving threads, a note on the shared
// instance would be overwritten by another thread's request.
//
// Threads: each serving thread touches only its own record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fuse/instance.h"

namespace orbelune::bridge {

struct KernelRequest;

struct ServedRequest {
  uint32_t opcode = 0;
  uint64_t node = 0;
  // A rename's target directory and name.
  uint64_t newDirectory = 0;
  std::string newName;
  // The device the request came in on, where libfuse's reply to it goes.
  int device = -1;
  // Nodes the request leaves under names that lead elsewhere, set aside once
  // it is done (set_aside.cpp), and the one being set aside meanwhile.
  std::vector<SetAside> toSetAside;
  const SetAside* settingAside = nullptr;
};

// This thread's request; an empty record outside one.
ServedRequest& ThisRequest();

// Notes `request`, which came in on `device`, as this thread's request until
// the end of the scope.
class ServingRequest {
 public:
  ServingRequest(const KernelRequest& request, int device);
  ~ServingRequest();
  ServingRequest(const ServingRequest&) = delete;
  ServingRequest& operator=(const ServingRequest&) = delete;
};

}  // namespace orbelune::bridge
