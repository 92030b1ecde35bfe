// The open handles by path, as the I/O manager keeps its file objects: a
// handle is filed under its upper-cased path while its item can be reached by
// that path, moves with its item (also when a directory above it is renamed)
// and leaves the table when its item leaves the namespace.
//
// Threads: one thread (the serving thread, or a test's thread) uses a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/driver_abi.h"

namespace orbelune {

// One open handle: the record every callback of the handle receives, and the
// name it receives it under.
struct OpenHandle {
  // Never 0 for a handle the client keeps; 0 for a short-lived one.
  uint64_t id = 0;
  DOKAN_FILE_INFO info{};
  // Kept current when the item or a directory above it is renamed.
  std::u16string path;
  bool cleanedUp = false;
  // The item was deleted or replaced: the path no longer leads to it.
  bool unlinked = false;

  bool Filed() const { return filed_; }

 private:
  friend class HandleTable;
  std::u16string key_;  // UpperAscii(path) while filed
  bool filed_ = false;
};

class HandleTable {
 public:
  // Files h under its current path.
  void File(OpenHandle* h);
  // Takes h out of the table (at its close); nothing else changes.
  void Unfile(OpenHandle* h);

  // A filed handle whose path equals `path` apart from ASCII letter case.
  OpenHandle* Find(std::u16string_view path) const;
  // The filed handles whose path equals `path` apart from letter case.
  std::vector<OpenHandle*> At(std::u16string_view path) const;
  size_t size() const { return byKey_.size(); }
  // Makes `count` entries ahead: filing up to that many handles at a time
  // then allocates nothing but a path longer than any filed before.
  void Reserve(size_t count);

  // The item at `path`, and everything below it, left the namespace: their
  // handles are marked unlinked and leave the table. The root never leaves.
  void Unlinked(std::u16string_view path);
  // The item at `from` is now at `to`: its handles and those of everything
  // below it take the new path.
  void Moved(std::u16string_view from, std::u16string_view to);

  // Filed handles at `path` or below it, apart from letter case.
  std::vector<OpenHandle*> AtOrBelow(std::u16string_view path) const;

 private:
  using Index = std::multimap<std::u16string, OpenHandle*>;
  Index byKey_;
  // Entries of unfiled handles, up to the reserved count, for the next ones.
  std::vector<Index::node_type> spare_;
};

}  // namespace orbelune
