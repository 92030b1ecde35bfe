/*
 * Files handles in a multimap sorted by upper-cased path, so several handles can share a path and
 * a directory's subtree is one run of keys. File and Unfile alone change that index; Unlinked and
 * Moved first collect the handles concerned, then pass each through them.
 */
#include "client/handle_table.h"

#include "core/text.h"

namespace orbelune {

namespace {

bool IsRoot(std::u16string_view path) {
  return path == u"\\";
}

}  // namespace

void HandleTable::Reserve(size_t count) {
  spare_.reserve(count);
  // Serves only to make map nodes: each is extracted at once and waits in spare_ until File gives
  // it a key and a handle.
  Index made;
  while (spare_.size() < count) spare_.push_back(made.extract(made.emplace(u"", nullptr)));
}

void HandleTable::File(OpenHandle* h) {
  if (h->filed_) return;
  h->key_ = UpperAscii(h->path);
  if (spare_.empty()) {
    byKey_.emplace(h->key_, h);
  } else {
    Index::node_type entry = std::move(spare_.back());
    spare_.pop_back();
    entry.key() = h->key_;
    entry.mapped() = h;
    byKey_.insert(std::move(entry));
  }
  h->filed_ = true;
}

void HandleTable::Unfile(OpenHandle* h) {
  if (!h->filed_) return;
  auto range = byKey_.equal_range(h->key_);
  for (auto it = range.first; it != range.second; ++it) {
    // Handles on the same path share a key, so the pointer picks the right entry.
    if (it->second == h) {
      Index::node_type entry = byKey_.extract(it);
      // Staying within the capacity means push_back never reallocates; a surplus node is freed.
      if (spare_.size() < spare_.capacity()) spare_.push_back(std::move(entry));
      break;
    }
  }
  h->filed_ = false;
}

OpenHandle* HandleTable::Find(std::u16string_view path) const {
  const std::u16string key = UpperAscii(path);
  auto found = byKey_.lower_bound(key);
  return found != byKey_.end() && found->first == key ? found->second : nullptr;
}

std::vector<OpenHandle*> HandleTable::At(std::u16string_view path) const {
  std::vector<OpenHandle*> found;
  auto range = byKey_.equal_range(UpperAscii(path));
  for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
  return found;
}

std::vector<OpenHandle*> HandleTable::AtOrBelow(std::u16string_view path) const {
  std::u16string key = UpperAscii(path);
  std::vector<OpenHandle*> found;
  // Keys below a directory share its key and a separator as their start, so
  // they sit together in the sorted table.
  std::u16string prefix = key;
  // For "\DIR" the prefix "\DIR\" leaves out "\DIRECTORY". The root already ends in a separator,
  // so the second loop finds its own handles too.
  if (prefix.empty() || prefix.back() != u'\\') prefix.push_back(u'\\');
  if (prefix != key) {
    auto range = byKey_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
  }
  for (auto it = byKey_.lower_bound(prefix);
       it != byKey_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    found.push_back(it->second);
  }
  return found;
}

void HandleTable::Unlinked(std::u16string_view path) {
  if (IsRoot(path)) return;
  // AtOrBelow returns its own list, so unfiling cannot disturb the loop.
  for (OpenHandle* h : AtOrBelow(path)) {
    Unfile(h);
    h->unlinked = true;
  }
}

void HandleTable::Moved(std::u16string_view from, std::u16string_view to) {
  if (IsRoot(from)) return;
  // Upper-casing keeps every position, so a filed path starts with `from`'s
  // length of units that name the moved item.
  for (OpenHandle* h : AtOrBelow(from)) {
    Unfile(h);
    // Moving "\a" to "\new" turns "\a\x.txt" into "\new" plus "\x.txt".
    h->path = std::u16string(to) + h->path.substr(from.size());
    File(h);
  }
}

}  // namespace orbelune
