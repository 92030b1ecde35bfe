// The nodes whose attributes the bridge answers from an open handle, not by
// path: open directories, and nodes set aside after their item lost its name
// (set_aside.h).
//
// The kernel asks for a node's attributes by node, never by handle, and
// libfuse's path-based layer finds no path for a node whose directory was
// removed or renamed over: it would answer ESTALE to an fstat on a
// descriptor that is still open. So the bridge files each open directory
// handle under its node and answers such requests itself, from the handle's
// item (which shows no links once it left the namespace).
//
// Threads: everything here runs on the instance's serving threads, under its
// requestLock: ReplyHeldAttributes and HeldForRequest read the held nodes
// with it shared or whole; the others change them and need it whole.
#pragma once

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>

#include "platform/fuse/door.h"
#include "platform/fuse/instance.h"

namespace orbelune::bridge {

// Answers a GETATTR of a held node from its handle: true when it was
// answered here and libfuse must not see it.
bool ReplyHeldAttributes(Door& door, const KernelRequest& request);

// Files h under `node`; a directory handle opened by the request being
// served under the request's node.
void HoldNode(Instance& in, uint64_t node, OpenHandle* h);
void DirectoryOpened(Instance& in, OpenHandle* h);
// A kernel handle on h was released: false while another kernel open still
// shares h, else true, and h is no longer held.
bool Released(Instance& in, OpenHandle* h);

}  // namespace orbelune::bridge
