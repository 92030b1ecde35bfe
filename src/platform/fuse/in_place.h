// Reads and writes that move a file's bytes across host memory once.
//
// A read is answered here, before libfuse sees it: the reply is gathered from
// the stored bytes' own addresses and written to the device while the volume
// still holds them, instead of being copied into a reply buffer first.
//
// While large writes come in, requests are spliced from the device into a
// pipe, which takes the write's pages by reference; the bytes are then read
// from the pipe straight to where the volume stores them. The pipe has the
// size anyone may give one (1 MiB), so writes are asked for in pieces that
// fit it with their header. Other requests are read out of the pipe whole
// and served as usual. Each splice costs a system call, which only pays off
// for large writes, so splicing stops at any other request.
//
// Threads: everything here runs on the instance's serving thread.
#pragma once

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include "platform/fuse/instance.h"

namespace orbelune::bridge {

// Writes the whole reply to the request `unique` past libfuse, as libfuse
// would: error is 0 (then body follows the header) or a negative errno.
void ReplyDirectly(fuse_session* se, uint64_t unique, int error, const void* body = nullptr,
                   size_t length = 0);

// Answers a READ whose body is in buf when the volume can hand out its
// bytes; false when libfuse must serve it instead.
bool ReplyReadInPlace(Instance& in, fuse_session* se, const fuse_in_header& header,
                      const fuse_buf& buf);

// Makes the buffers reads are answered from and spliced requests are read
// into, once per mount, before anything is mounted (throws when there is no
// memory for them): serving allocates none of them.
void MakeReplyBuffers(Instance& in);

// Opens the splice pipe for a volume that takes bytes from a source; without
// one (or when it cannot hold a whole write request) every request is read
// and copied as libfuse does, and writes come in 1 MiB requests.
void OpenSplicePipe(Instance& in);
// The largest write request to ask the kernel for.
uint32_t MaxWriteBytes(const Instance& in);

// Receives the next request, into libfuse's *buffer or the pipe's own
// memory. kServed: it was a large write and has been answered. kReceived:
// *request holds a request for the usual dispatch.
// kAgain: nothing to serve this time. kEnded: the session is over.
enum class Received { kServed, kReceived, kAgain, kEnded };
Received ReceiveRequest(Instance& in, fuse_session* se, fuse_buf* buffer, fuse_buf* request);

}  // namespace orbelune::bridge
