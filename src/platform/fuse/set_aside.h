// Nodes whose name no longer leads to their item.
//
// libfuse's path-based layer knows a node by its directory and its name as
// spelled, while the volume finds names in any letter case. When an open
// item is deleted or replaced, or moves, through another spelling of its
// name, the node the kernel opened it by keeps that spelling, and every
// request by path would reach whatever item holds the name now, with the old
// item's modes in the kernel's eyes. So the bridge sets such nodes aside
// under a hidden name, as libfuse itself hides a deleted file that is still
// open: the kernel finds a new node for the name, the old node is served
// from its handles (open_directories.h), and no request by path reaches it.
//
// Threads: everything here runs on the instance's serving threads, with its
// requestLock held whole, but for PassRepliesThrough (before they start);
// the planned nodes are the serving thread's own (served_request.h).
#pragma once

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/fuse/instance.h"

namespace orbelune::bridge {

// Whether a rename from libfuse to `to` is libfuse hiding a node: a rename
// to a hidden name while it serves an unlink, or a rename other than the
// one the kernel asked for.
bool LibfuseIsHiding(std::string_view to);

// The node hidden under `hiddenName` is served from `handles` from now on,
// and the name is refused to every request by path.
void Hidden(Instance& in, std::string_view hiddenName, const std::vector<OpenHandle*>& handles);

// Sends libfuse's replies and notifications through the bridge, which lets
// it find a directory's node by its path; called once the instance is
// mounted, before its serving threads start.
void PassRepliesThrough(Instance& in);

// The handles of the item at `path` (as spelled in the request, whose
// directory's node is `directory`) opened through other spellings of its
// name, about to lose it: plans their nodes' setting aside into *plan.
// -EBUSY when one was opened through another spelling of a directory above
// it and the bridge cannot find that directory's node.
int PlanSetAside(const Instance& in, const std::u16string& path,
                 const std::vector<OpenHandle*>& others, uint64_t directory,
                 std::vector<SetAside>* plan);

// Sets the planned nodes aside once the request that planned them is done,
// by unlink (a file's node, hidden by libfuse) or rmdir (a directory's, held
// since its opendir) requests of the bridge's own.
void SetAsideLater(std::vector<SetAside> plan);
void SetAsideQueued(Instance& in, fuse_session* se);

// Whether h's node is held (open_directories.h).
bool IsHeld(const Instance& in, const OpenHandle* h);

}  // namespace orbelune::bridge
