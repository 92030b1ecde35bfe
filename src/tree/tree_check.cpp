/*
 * Checks a FileTree against its own rules and answers the first fault found as text, or an empty
 * string when there is none. A walk from the root, then from each detached record, tests names,
 * links, indexes and content, and on the way gathers the extents and adds up the host blocks. The
 * store can be checked only after the whole walk, since the files' extents and the free ones must
 * together cover it exactly. The host totals are compared with the tree's own counts last.
 */
#include "tree/tree_check.h"

#include <algorithm>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orbelune {

namespace {

struct Range {
  uint64_t start;
  uint64_t length;
  const tfileitem* owner;  // null for a free extent
};

// Units from 0x80 up become '?', so a surrogate pair shows as two. The address tells apart items
// whose names then look alike.
std::string Describe(const tfileitem* item) {
  std::string name;
  for (char16_t unit : item->Name) name += unit < 0x80 ? static_cast<char>(unit) : '?';
  std::ostringstream out;
  out << "item '" << name << "' (" << static_cast<const void*>(item) << ")";
  return out.str();
}

// Good for one Run: seen_, ranges_ and the totals are not reset, and the first fault stays.
class Checker {
 public:
  explicit Checker(const FileTree& tree) : tree_(tree) {}

  std::string Run() {
    const tfileitem& root = tree_.RootItem;
    if (root.Parent != &root) return Fail(&root, "root is not its own parent");
    if (root.Kind != fkDirectory) return Fail(&root, "root is not a directory");
    if (!CheckItem(&root, /*is_root=*/true)) return fault_;
    // Detached records hang from no directory, so the walk from the root misses them, yet their
    // content still takes space. Without this loop their extents would show up as gaps in the
    // store.
    for (const tfileitem* item : tree_.Detached()) {
      if (!item->Unlinked || item->Parent != nullptr)
        return Fail(item, "detached record still looks linked");
      if (item->OpenHandles == 0) return Fail(item, "detached record without a handle");
      if (!CheckItem(item, /*is_root=*/false)) return fault_;
    }
    // Fills storeFree_, which the last comparison needs, and reports only through fault_, hence
    // the fault_ tests below.
    CheckStore();
    if (fault_.empty() && hostBytes_ != tree_.HostBlockBytes()) {
      Fail(nullptr, "host blocks hold " + std::to_string(hostBytes_) + " bytes, counted " +
                        std::to_string(tree_.HostBlockBytes()));
    }
    if (fault_.empty() && hostSpace_ != tree_.HostBlockSpace()) {
      Fail(nullptr, "host blocks take " + std::to_string(hostSpace_) + " bytes of drive space, " +
                        "counted " + std::to_string(tree_.HostBlockSpace()));
    }
    // The drive's capacity holds the host blocks and the extents together.
    if (fault_.empty() && hostSpace_ > storeFree_) {
      Fail(nullptr, "host blocks take " + std::to_string(hostSpace_) + " bytes, more than the " +
                        std::to_string(storeFree_) + " the store has free");
    }
    return fault_;
  }

 private:
  // Only the first fault is kept. The text answered is never empty, so the checks below call
  // .empty() on it to record a fault and answer false in one statement.
  std::string Fail(const tfileitem* item, const std::string& what) {
    if (fault_.empty()) fault_ = (item ? Describe(item) + ": " : std::string()) + what;
    return fault_;
  }

  // The item and everything below it, from an explicit stack: a tree may
  // nest deeper than the call stack reaches.
  bool CheckItem(const tfileitem* top, bool is_root) {
    std::vector<const tfileitem*> pending{top};
    while (!pending.empty()) {
      const tfileitem* item = pending.back();
      pending.pop_back();
      if (!CheckOne(item, is_root && item == top)) return false;
      // Pushed in reverse, so the first child is popped next and siblings come in listed order.
      // CheckOne has passed by now, so each child's Parent is known to be this item.
      pending.insert(pending.end(), item->Children.rbegin(), item->Children.rend());
    }
    return true;
  }

  // One item and its links to its children.
  bool CheckOne(const tfileitem* item, bool is_root) {
    // seen_ spans all the walks, so an item listed in two directories, or both listed and
    // detached, is caught. It also ends the walk on a cycle, which would otherwise never finish.
    if (!seen_.insert(item).second) return Fail(item, "reached twice").empty();
    if (!is_root && item->Name.empty()) return Fail(item, "empty name").empty();
    if (item->UpperName != UpperAscii(item->Name))
      return Fail(item, "UpperName is not the upper-cased Name").empty();
    if (!CheckContent(item)) return false;
    if (!is_root && item->Name.find(u'\\') != std::u16string::npos)
      return Fail(item, "a name holds a separator").empty();
    if (item->Kind != fkDirectory && !item->Children.empty())
      return Fail(item, "a file with children").empty();
    // A mode, once set, carries the item's type for its whole life.
    if (item->Mode != 0 &&
        ((item->Mode & kPosixTypeMask) == kPosixDirectory) != (item->Kind == fkDirectory))
      return Fail(item, "the mode's type and the Kind disagree").empty();
    if (!CheckIndex(item)) return false;
    std::unordered_set<std::u16string> names;
    for (const tfileitem* child : item->Children) {
      if (child->Parent != item) return Fail(child, "Parent is not its directory").empty();
      if (child->Unlinked) return Fail(child, "unlinked but still listed").empty();
      // Compared by UpperName, so names that differ only in ASCII case clash: Readme and README
      // both give README.
      if (!names.insert(child->UpperName).second)
        return Fail(child, "two children share an UpperName").empty();
    }
    return true;
  }

  // The index holds exactly the children, each under a view of its own
  // UpperName. Keys are compared by address before any is read, so a view
  // left behind by a renamed or freed child is reported, not followed.
  bool CheckIndex(const tfileitem* item) {
    const auto& index = item->ChildIndex;
    if (index.size() != item->Children.size()) {
      return Fail(item, "index size " + std::to_string(index.size()) + ", Children size " +
                            std::to_string(item->Children.size()))
          .empty();
    }
    const std::unordered_set<const tfileitem*> listed(item->Children.begin(), item->Children.end());
    for (const auto& [key, slot] : index) {
      const tfileitem* child = slot.item;
      if (!listed.contains(child)) return Fail(item, "index names an item not listed").empty();
      if (key.data() != child->UpperName.data() || key.size() != child->UpperName.size())
        return Fail(child, "index key is not the child's own UpperName").empty();
    }
    // A name edited in place keeps its key's address but not its hash.
    for (size_t bucket = 0; bucket < index.bucket_count(); ++bucket) {
      for (auto entry = index.begin(bucket); entry != index.end(bucket); ++entry) {
        // bucket() hashes the characters as they are now, while the entry still sits in the bucket
        // of its old hash.
        if (index.bucket(entry->first) != bucket)
          return Fail(entry->second.item, "index key out of its bucket").empty();
      }
    }
    for (size_t at = 0; at < item->Children.size(); ++at) {
      const tfileitem* child = item->Children[at];
      const auto found = index.find(child->UpperName);
      if (found == index.end() || found->second.item != child)
        return Fail(child, "not found under its UpperName in the index").empty();
      // appendedAt is an upper bound on the place in Children: for a child at 3, a value of 5
      // passes and 2 fails.
      if (found->second.appendedAt < at)
        return Fail(child, "listed above the place the index gives").empty();
    }
    return true;
  }

  bool CheckContent(const tfileitem* item) {
    const uint64_t size = static_cast<uint64_t>(item->Size);
    // With Size 100, ZeroFrom may be 99 but not 100; with Size 0 only kAllReal passes.
    if (item->ZeroFrom != kAllReal && item->ZeroFrom >= size)
      return Fail(item, "ZeroFrom neither kAllReal nor below Size").empty();
    switch (item->Kind) {
      case fkDirectory:
      case fkEmpty:
        if (item->Data != 0 || item->Size != 0 || item->Allocated != 0)
          return Fail(item, "Data, Size and Allocated must be 0").empty();
        return true;
      case fkRam:
        if (item->Data == 0 || item->Allocated == 0)
          return Fail(item, "fkRam without a host block").empty();
        if (item->Size < 0 || size > item->Allocated)
          return Fail(item, "Size outside the host block").empty();
        hostBytes_ += item->Allocated;
        hostSpace_ += DriveSpaceOf(item->Allocated);
        return true;
      case fkVram:
        // Data is a place in the store here, so 0 is valid, unlike for fkRam, where it means no
        // block.
        if (item->Allocated == 0 || item->Allocated % kStoreGranule != 0 ||
            item->Data % kStoreGranule != 0)
          return Fail(item, "extent not a positive multiple of the granule").empty();
        if (item->Size < 0 || size > item->Allocated)
          return Fail(item, "Size outside the extent").empty();
        ranges_.push_back({item->Data, item->Allocated, item});
        return true;
      default:
        return Fail(item, "unknown Kind").empty();
    }
  }

  void CheckStore() {
    // After a fault the walk has stopped short, so ranges_ may lack extents and would show false
    // gaps.
    if (!fault_.empty()) return;
    const VramStore& store = tree_.Store();
    for (const FreeExtent& free : store.FreeExtents()) {
      ranges_.push_back({free.Start, free.Length, nullptr});
      storeFree_ += free.Length;
    }
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    uint64_t expected = 0;
    for (const Range& range : ranges_) {
      std::ostringstream where;
      where << (range.owner ? "extent" : "free extent") << " [" << range.start << ", +"
            << range.length << ")";
      if (range.length == 0 || range.length % kStoreGranule != 0 ||
          range.start % kStoreGranule != 0) {
        Fail(range.owner, where.str() + " is not a positive multiple of the granule");
        return;
      }
      // Sorted by start, each range must begin where the last one ended. After a range of two
      // granules at 0, a start at one granule overlaps and a start at three leaves a gap.
      if (range.start != expected) {
        Fail(range.owner, where.str() + (range.start < expected ? " overlaps" : " leaves a gap") +
                              " at " + std::to_string(expected));
        return;
      }
      expected = range.start + range.length;
    }
    // The loop cannot see space left uncovered after the last range. With no ranges, expected
    // stays 0 and only a capacity of 0 passes.
    if (expected != store.Capacity()) {
      Fail(nullptr, "store covered up to " + std::to_string(expected) + " of " +
                        std::to_string(store.Capacity()));
    }
  }

  const FileTree& tree_;
  std::string fault_;
  std::unordered_set<const tfileitem*> seen_;
  std::vector<Range> ranges_;
  uint64_t hostBytes_ = 0;  // Allocated of the fkRam items seen
  uint64_t hostSpace_ = 0;  // their drive space
  uint64_t storeFree_ = 0;
};

}  // namespace

// The tree must hold still for the whole call, as the walk follows raw pointers and the Checker
// takes no lock.
std::string CheckTree(const FileTree& tree) {
  return Checker(tree).Run();
}

}  // namespace orbelune
