// Reads and writes that move a file's bytes across host memory once.
//
// A read is answered here, before libfuse sees it: the reply is gathered from
// the stored bytes' own addresses and written to the device while the volume
// still holds them, instead of being copied into a reply buffer first.
//
// A large write's bytes wait in the door's splice pipe (door.h) and are read
// from there straight to where the volume stores them.
//
// Threads: everything here runs on the serving thread that owns the door,
// with the instance's requestLock shared (the handle is kept open by the
// kernel, and other reads and writes may run beside it).
#pragma once

#include "platform/fuse/door.h"

namespace orbelune::bridge {

// Answers a READ when the volume can hand out its bytes; false when libfuse
// must serve it instead.
bool ReplyReadInPlace(Door& door, const KernelRequest& request);

// Serves a spliced WRITE, whose bytes wait in the door's pipe.
void ServeSplicedWrite(Door& door, const KernelRequest& request);

}  // namespace orbelune::bridge
