// Compaction of the VRAM store: every store-resident file slides down over
// the free gaps, keeping its order, until all free space is one extent at the
// store's end.
//
// Threads: main thread only, and only while the volume is unmounted (the
// callbacks then touch neither the tree nor the free list).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ntstatus.h"
#include "tree/file_tree.h"

namespace orbelune {

// The fkVram item whose Data equals `offset`, searched depth first from
// `item` (children in index order, each subtree before the next child).
tfileitem* FindOwner(tfileitem* item, uint64_t offset);

struct CompactionStats {
  uint32_t FilesMoved = 0;
  uint64_t BytesCopied = 0;
};

// The pass proper: files above the lowest free extent move down with
// StoreCopy, and the free list ends as one extent from the last file's end to
// the store's end. Needs at least one free extent. A failed transfer stops
// the pass: the failing file and all above it stay where they are, and the
// free list again describes exactly the bytes no file owns.
NTSTATUS CompactStore(FileTree& tree, CompactionStats* stats = nullptr);

// The store files whose bytes the device lost (VramStore::RangeLost), depth
// first, as items or as their paths ("/dir/name"). The caller owns the tree
// meanwhile.
std::vector<tfileitem*> ItemsWithLostBytes(FileTree& tree);
std::vector<std::string> FilesWithLostBytes(FileTree& tree);
// The item's path from the root, "/" for the root itself.
std::string PathOf(const FileTree& tree, const tfileitem* item);

}  // namespace orbelune
