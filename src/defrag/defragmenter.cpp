#include "defrag/defragmenter.h"

#include <algorithm>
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

// One walk of the tree instead of one per position: the store files in
// offset order. The stable sort keeps depth-first order among equal offsets,
// so the first of them is the one FindOwner would name.
std::vector<tfileitem*> StoreFilesByOffset(FileTree& tree) {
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
  return files;
}

// The free list in offset order, each entry knowing its place in the list.
std::vector<Extent> GapsByStart(const VramStore& store) {
  const std::vector<FreeExtent> list = store.FreeExtents();
  std::vector<Extent> gaps;
  gaps.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) gaps.push_back({list[i].Start, list[i].Length, i});
  std::stable_sort(gaps.begin(), gaps.end(),
                   [](const Extent& a, const Extent& b) { return a.start < b.start; });
  return gaps;
}

// One pass upwards from the lowest gap: `scan` walks the store, files found
// there slide down to `compaction`, and gaps found there join the space
// gathered between the two.
class CompactionPass {
 public:
  CompactionPass(FileTree& tree, std::vector<tfileitem*> files, std::vector<Extent> gaps,
                 CompactionStats* stats)
      : tree_(tree),
        files_(std::move(files)),
        gaps_(std::move(gaps)),
        stats_(stats),
        passed_(gaps_.size(), false) {
    compaction_ = gaps_[0].start;
    scan_ = gaps_[0].start + gaps_[0].length;
    passed_[gaps_[0].listIndex] = true;
    nextFile_ = static_cast<size_t>(
        std::lower_bound(files_.begin(), files_.end(), scan_,
                         [](const tfileitem* f, uint64_t at) { return f->Data < at; }) -
        files_.begin());
  }

  NTSTATUS Run() {
    const uint64_t total = tree_.Store().Capacity();
    // Where the free space gathered at compaction_ ends: the store's end
    // after a full pass, else the first byte the pass could not account for.
    uint64_t gatheredEnd = total;
    NTSTATUS status = STATUS_SUCCESS;
    while (scan_ < total) {
      status = SlideFilesAtScan();
      if (status != STATUS_SUCCESS || scan_ >= total) {
        gatheredEnd = status != STATUS_SUCCESS ? scan_ : total;
        break;
      }
      if (!PassGapAtScan()) {
        // Neither a file nor a free extent starts here (bytes held by
        // something outside the tree): claim no further, or they would be
        // handed out twice.
        gatheredEnd = scan_;
        break;
      }
    }
    tree_.Store().SettleCompaction(passed_, compaction_, gatheredEnd);
    return status;
  }

 private:
  // Slides down every file that starts at scan_, one after another.
  NTSTATUS SlideFilesAtScan() {
    while (nextFile_ < files_.size() && files_[nextFile_]->Data <= scan_) {
      tfileitem* file = files_[nextFile_];
      if (file->Data < scan_) {  // overlaps what was already passed: not an owner
        ++nextFile_;
        continue;
      }
      if (NTSTATUS s = tree_.SlideStoreContent(file, compaction_); s != STATUS_SUCCESS) {
        // A move onto its own source has overwritten the bytes it copied
        // before the failure: the file stays where it was, but answers an
        // error rather than the shifted bytes.
        if (compaction_ + static_cast<uint64_t>(file->Size) > file->Data)
          tree_.Store().MarkRangeLost(file->Data, file->Allocated);
        return s;
      }
      if (stats_) {
        stats_->FilesMoved++;
        stats_->BytesCopied += static_cast<uint64_t>(file->Size);
      }
      compaction_ += file->Allocated;
      scan_ += file->Allocated;
      ++nextFile_;
    }
    return STATUS_SUCCESS;
  }

  // Steps over the free extent that starts at scan_; false when none does.
  bool PassGapAtScan() {
    while (nextGap_ < gaps_.size() && gaps_[nextGap_].start < scan_) ++nextGap_;
    if (nextGap_ >= gaps_.size() || gaps_[nextGap_].start != scan_) return false;
    passed_[gaps_[nextGap_].listIndex] = true;
    scan_ += gaps_[nextGap_].length;
    ++nextGap_;
    return true;
  }

  FileTree& tree_;
  const std::vector<tfileitem*> files_;
  const std::vector<Extent> gaps_;
  CompactionStats* stats_;
  std::vector<bool> passed_;  // by place in the free list
  uint64_t compaction_ = 0;
  uint64_t scan_ = 0;
  size_t nextGap_ = 1;
  size_t nextFile_ = 0;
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
  std::vector<Extent> gaps = GapsByStart(tree.Store());
  if (gaps.empty()) return STATUS_SUCCESS;
  return CompactionPass(tree, StoreFilesByOffset(tree), std::move(gaps), stats).Run();
}

std::vector<tfileitem*> ItemsWithLostBytes(FileTree& tree) {
  std::vector<tfileitem*> lost;
  const VramStore& store = tree.Store();
  WalkDepthFirst(&tree.RootItem, [&](tfileitem* item) {
    if (item->Kind == fkVram && store.RangeLost(item->Data, item->Allocated)) lost.push_back(item);
    return false;
  });
  return lost;
}

std::string PathOf(const FileTree& tree, const tfileitem* item) {
  std::u16string path;
  for (const tfileitem* at = item; at != nullptr && at != &tree.RootItem; at = at->Parent)
    path = u"/" + at->Name + path;
  return Utf8FromUtf16(path.empty() ? u"/" : path);
}

std::vector<std::string> FilesWithLostBytes(FileTree& tree) {
  std::vector<std::string> paths;
  for (const tfileitem* item : ItemsWithLostBytes(tree)) paths.push_back(PathOf(tree, item));
  return paths;
}

}  // namespace orbelune
