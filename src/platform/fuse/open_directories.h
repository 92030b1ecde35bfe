// Directories with an open descriptor answer fstat from their handle.
//
// The kernel asks for a directory's attributes by node, never by handle, and
// libfuse's path-based layer finds no path for a node whose directory was
// removed or renamed over: it would answer ESTALE to an fstat on a
// descriptor that is still open. So the bridge files each open directory
// handle under its node and answers such requests itself, from the handle's
// item (which shows no links once it left the namespace).
//
// Threads: everything here runs on the instance's serving thread.
#pragma once

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>

#include "platform/fuse/instance.h"

namespace orbelune::bridge {

// Notes the node of the request in buf, then answers the request when it
// asks for the attributes of a node that has an open directory handle: true
// when it was answered here and libfuse must not see it.
bool AnsweredBeforeLibfuse(Instance& in, fuse_session* se, const fuse_buf& buf);

// Files a directory handle opened by the request being served under its node,
// and takes it out again at its release.
void DirectoryOpened(Instance& in, OpenHandle* h);
void DirectoryReleased(Instance& in, OpenHandle* h);

}  // namespace orbelune::bridge
