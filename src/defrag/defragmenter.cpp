#include "defrag/defragmenter.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/text.h"

namespace orbelune {

namespace {

// Depth-first, children in index order; `visit` returns true to stop. An
// explicit stack keeps deep directory chains off the call stack.
template <typename Visit>
void WalkDepthFirst(tfileitem* from, Visit visit) {
  std::vector<std::pair<tfileitem*, size_t>> stack;
  if (visit(from) || from->Kind != fkDirectory) return;
  stack.emplace_back(from, 0);
  while (!stack.empty()) {
    auto& [dir, next] = stack.back();
    if (next >= dir->Children.size()) {
      stack.pop_back();
      continue;
    }
    tfileitem* child = dir->Children[next++];
    if (visit(child)) return;
    // The root is its own parent; never descend into an item twice.
    if (child->Kind == fkDirectory && child != dir) stack.emplace_back(child, 0);
  }
}

struct Extent {
  uint64_t start;
  uint64_t length;
  size_t listIndex;  // place in the free list as the pass found it
};

}  // namespace

tfileitem* FindOwner(tfileitem* item, uint64_t offset) {
  tfileitem* found = nullptr;
  WalkDepthFirst(item, [&](tfileitem* it) {
    if (it->Kind == fkVram && it->Data == offset) found = it;
    return found != nullptr;
  });
  return found;
}

NTSTATUS CompactStore(FileTree& tree, CompactionStats* stats) {
  VramStore& store = tree.Store();
  const uint64_t total = store.Capacity();

  // One walk of the tree instead of one per position: the store files in
  // offset order. The stable sort keeps depth-first order among equal
  // offsets, so the first of them is the one FindOwner would name.
  std::vector<tfileitem*> files;
  auto collect = [&](tfileitem* it) {
    if (it->Kind == fkVram) files.push_back(it);
    return false;
  };
  WalkDepthFirst(&tree.RootItem, collect);
  // Records out of the namespace but still held by a handle own their bytes
  // too: they move like the others, so the handle keeps reading its file.
  for (tfileitem* held : tree.Detached()) WalkDepthFirst(held, collect);
  std::stable_sort(files.begin(), files.end(),
                   [](const tfileitem* a, const tfileitem* b) { return a->Data < b->Data; });

  std::vector<Extent> gaps;
  {
    std::lock_guard<std::mutex> lock(store.FreeLock);
    gaps.reserve(store.FreeStarts.size());
    for (size_t i = 0; i < store.FreeStarts.size(); ++i)
      gaps.push_back({store.FreeStarts[i], store.FreeLengths[i], i});
  }
  if (gaps.empty()) return STATUS_SUCCESS;
  std::stable_sort(gaps.begin(), gaps.end(),
                   [](const Extent& a, const Extent& b) { return a.start < b.start; });

  uint64_t compaction = gaps[0].start;
  uint64_t scan = gaps[0].start + gaps[0].length;
  size_t nextGap = 1;
  size_t nextFile = static_cast<size_t>(
      std::lower_bound(files.begin(), files.end(), scan,
                       [](const tfileitem* f, uint64_t at) { return f->Data < at; }) -
      files.begin());
  std::vector<bool> consumed(gaps.size(), false);
  consumed[gaps[0].listIndex] = true;

  NTSTATUS status = STATUS_SUCCESS;
  // Where the free space gathered at `compaction` ends: the store's end after
  // a full pass, else the first byte the pass could not account for.
  uint64_t gatheredEnd = total;
  while (scan < total) {
    bool stopped = false;
    while (nextFile < files.size() && files[nextFile]->Data <= scan) {
      tfileitem* file = files[nextFile];
      if (file->Data < scan) {  // overlaps what was already passed: not an owner
        ++nextFile;
        continue;
      }
      NTSTATUS copied = store.StoreCopy(file->Data, compaction, static_cast<uint64_t>(file->Size));
      if (copied != STATUS_SUCCESS) {
        // A move onto its own source has overwritten the bytes it copied
        // before the failure: the file stays where it was, but answers an
        // error rather than the shifted bytes.
        if (compaction + static_cast<uint64_t>(file->Size) > file->Data)
          store.MarkRangeLost(file->Data, file->Allocated);
        status = copied;
        stopped = true;
        break;
      }
      if (stats) {
        stats->FilesMoved++;
        stats->BytesCopied += static_cast<uint64_t>(file->Size);
      }
      file->Data = compaction;
      compaction += file->Allocated;
      scan += file->Allocated;
      ++nextFile;
    }
    if (stopped || scan >= total) {
      gatheredEnd = stopped ? scan : total;
      break;
    }
    while (nextGap < gaps.size() && gaps[nextGap].start < scan) ++nextGap;
    if (nextGap < gaps.size() && gaps[nextGap].start == scan) {
      consumed[gaps[nextGap].listIndex] = true;
      scan += gaps[nextGap].length;
      ++nextGap;
      continue;
    }
    // Neither a file nor a free extent starts here (bytes held by something
    // outside the tree): claim no further, or they would be handed out twice.
    gatheredEnd = scan;
    break;
  }

  // The extents the pass went over are gone; the others keep their order and
  // the gathered space is appended.
  std::lock_guard<std::mutex> lock(store.FreeLock);
  std::vector<uint64_t> starts;
  std::vector<uint64_t> lengths;
  for (size_t i = 0; i < store.FreeStarts.size() && i < consumed.size(); ++i) {
    if (consumed[i]) continue;
    starts.push_back(store.FreeStarts[i]);
    lengths.push_back(store.FreeLengths[i]);
  }
  if (gatheredEnd > compaction) {
    starts.push_back(compaction);
    lengths.push_back(gatheredEnd - compaction);
  }
  store.FreeStarts = std::move(starts);
  store.FreeLengths = std::move(lengths);
  return status;
}

std::vector<std::string> FilesWithLostBytes(FileTree& tree) {
  std::vector<std::string> paths;
  const VramStore& store = tree.Store();
  auto visit = [&](tfileitem* item) {
    if (item->Kind != fkVram || !store.RangeLost(item->Data, item->Allocated)) return false;
    std::u16string path;
    for (tfileitem* at = item; at != nullptr && at != &tree.RootItem; at = at->Parent)
      path = u"/" + at->Name + path;
    paths.push_back(Utf8FromUtf16(path.empty() ? u"/" : path));
    return false;
  };
  WalkDepthFirst(&tree.RootItem, visit);
  return paths;
}

}  // namespace orbelune
