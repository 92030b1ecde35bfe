// A whole-tree consistency check for tests and debug builds: the structure of
// the tree, the content rules of each Kind, the store's accounting (the
// extents of fkVram files plus the free list cover the store exactly once) and
// the host-block totals (the sum of the fkRam items' blocks, and the drive
// space they take, which must fit in the store's free extents).
#pragma once

#include <string>

#include "tree/file_tree.h"

namespace orbelune {

// Empty when everything holds, else a description of the first fault found.
// Walks the tree and the detached records; reads the free list under its lock.
std::string CheckTree(const FileTree& tree);

}  // namespace orbelune
