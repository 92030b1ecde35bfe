// The blocks a save still has to copy, and the copies kept of those that
// changed first.
#include "tree/save_hold.h"

#include <algorithm>
#include <cstring>

#include "tree/file_tree.h"

namespace orbelune {

size_t SaveHold::Hold(const tfileitem* item, uint64_t offset, uint64_t bytes) {
  std::lock_guard<std::mutex> hold(keepLock_);
  // The block's number is its index. blocks_ only grows, so the number stays good for Take and in
  // waiting_.
  const size_t block = blocks_.size();
  Block& b = blocks_.emplace_back();
  b.item = item;
  b.offset = offset;
  b.bytes = bytes;
  waiting_[item].push_back(block);
  return block;
}

void SaveHold::KeepBlock(FileTree& tree, size_t block) {
  Block& b = blocks_[block];
  // keptBytes_ never exceeds keepLimit_, so the subtraction cannot wrap. With a limit of 100 and
  // 60 kept, a block of 50 overruns.
  if (b.bytes > keepLimit_ - keptBytes_) {
    overrun_.store(true, std::memory_order_release);
    // This destroys the list that Keep and KeepAll are working through, so both must return at
    // once on Overrun.
    waiting_.clear();
    return;
  }
  std::vector<unsigned char> copy(static_cast<size_t>(b.bytes));  // throws with nothing changed
  // A failed read still makes the block kept; the status waits in keptStatus until Take answers
  // it.
  b.keptStatus = tree.ReadContent(b.item, b.offset, copy.data(), b.bytes);
  b.copy = std::move(copy);
  b.kept = true;
  keptBytes_ += b.bytes;
}

void SaveHold::Keep(FileTree& tree, const tfileitem* item, uint64_t offset, uint64_t n) {
  std::lock_guard<std::mutex> hold(keepLock_);
  const auto found = waiting_.find(item);
  if (found == waiting_.end() || n == 0) return;
  std::vector<size_t>& waiting = found->second;
  for (size_t i = 0; i < waiting.size();) {
    const Block& b = blocks_[waiting[i]];
    // Both ranges are half-open: a write at 8192 leaves a block of 4096 bytes at 4096 alone, since
    // 8192 < 8192 fails.
    if (b.offset < offset + n && offset < b.offset + b.bytes) {
      KeepBlock(tree, waiting[i]);
      if (Overrun()) return;
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (waiting.empty()) waiting_.erase(found);
}

void SaveHold::KeepAll(FileTree& tree, const tfileitem* item) {
  std::lock_guard<std::mutex> hold(keepLock_);
  const auto found = waiting_.find(item);
  if (found == waiting_.end()) return;
  std::vector<size_t>& waiting = found->second;
  while (!waiting.empty()) {
    KeepBlock(tree, waiting.back());
    if (Overrun()) return;
    waiting.pop_back();
  }
  waiting_.erase(found);
}

NTSTATUS SaveHold::Take(FileTree& tree, size_t block, uint64_t from, uint64_t n,
                        unsigned char* to) {
  std::lock_guard<std::mutex> hold(keepLock_);
  Block& b = blocks_[block];
  if (b.taken || from > b.bytes || n > b.bytes - from) return STATUS_INVALID_PARAMETER;
  if (Overrun()) return STATUS_INSUFFICIENT_RESOURCES;
  const bool last = from + n == b.bytes;
  NTSTATUS status;
  if (b.kept) {
    status = b.keptStatus;
    // The copy spans the whole block, so from indexes it even when earlier pieces came from the
    // file.
    if (status == STATUS_SUCCESS) std::memcpy(to, b.copy.data() + from, n);
    if (last) {
      keptBytes_ -= b.bytes;
      // Swapping with an empty vector gives the memory back, which clear() need not do.
      std::vector<unsigned char>().swap(b.copy);
    }
  } else {
    status = tree.ReadContent(b.item, b.offset + from, to, n);
    if (last) {
      // A block not kept is still listed here; left in, a later change would copy it for nothing.
      const auto found = waiting_.find(b.item);
      if (found != waiting_.end()) {
        std::erase(found->second, block);
        if (found->second.empty()) waiting_.erase(found);
      }
    }
  }
  b.taken = last;
  return status;
}

}  // namespace orbelune
