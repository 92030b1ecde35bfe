// The order of an image's records: the root, then depth first, each
// directory's children in listing order, so every parent comes before its
// children and a loaded directory lists as the saved one did.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tree/file_tree.h"

namespace orbelune::image {

// Calls visit(item, its record number, its parent's record number) for every
// item; the root is record 0, its own parent. Stops when visit answers false,
// and answers whether it went through. Its stack is on the heap, one entry a
// level, so a tree of any depth walks.
template <typename Visit>
bool WalkItems(const tfileitem& root, Visit&& visit) {
  struct Frame {
    const tfileitem* dir;
    uint32_t number;
    size_t next;
  };
  if (!visit(root, 0u, 0u)) return false;
  std::vector<Frame> stack{{&root, 0, 0}};
  uint32_t count = 0;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.dir->Children.size()) {
      stack.pop_back();
      continue;
    }
    const tfileitem* child = frame.dir->Children[frame.next++];
    const uint32_t number = ++count;
    if (!visit(*child, number, frame.number)) return false;
    if (child->Kind == fkDirectory && !child->Children.empty()) stack.push_back({child, number, 0});
  }
  return true;
}

// Every item's content counts as saved: its UnsavedBlocks are cleared.
inline void ForgetChanges(tfileitem& root) {
  std::vector<tfileitem*> stack{&root};
  while (!stack.empty()) {
    tfileitem* item = stack.back();
    stack.pop_back();
    item->UnsavedBlocks.clear();
    stack.insert(stack.end(), item->Children.begin(), item->Children.end());
  }
}
inline void ForgetChanges(FileTree& tree) {
  ForgetChanges(tree.RootItem);
}

// The marks of changed blocks a save takes out of the items, by serial, to
// give back if it fails: until a save has them on the disk, they still say
// what changed since the last one (a reload after a device loss trusts them).
using TakenChanges = std::unordered_map<uint64_t, std::vector<bool>>;
inline TakenChanges TakeChanges(tfileitem& root) {
  TakenChanges taken;
  std::vector<tfileitem*> stack{&root};
  while (!stack.empty()) {
    tfileitem* item = stack.back();
    stack.pop_back();
    if (!item->UnsavedBlocks.empty()) taken[item->Serial] = std::move(item->UnsavedBlocks);
    item->UnsavedBlocks.clear();
    stack.insert(stack.end(), item->Children.begin(), item->Children.end());
  }
  return taken;
}
// Adds them back to the items still there, beside the marks made since.
inline void GiveBackChanges(tfileitem& root, TakenChanges& taken) {
  std::vector<tfileitem*> stack{&root};
  while (!stack.empty() && !taken.empty()) {
    tfileitem* item = stack.back();
    stack.pop_back();
    if (const auto found = taken.find(item->Serial); found != taken.end()) {
      std::vector<bool>& marks = item->UnsavedBlocks;
      if (marks.size() < found->second.size()) marks.resize(found->second.size(), false);
      for (size_t i = 0; i < found->second.size(); ++i)
        if (found->second[i]) marks[i] = true;
      taken.erase(found);
    }
    stack.insert(stack.end(), item->Children.begin(), item->Children.end());
  }
}

}  // namespace orbelune::image
