// Blocks of file content that a running save has still to copy out. The
// save names them with the volume's lock held exclusive, lets the lock go,
// and then copies them a piece at a time, holding it for each piece, while
// the disk writes what it copied. A request that would change or free a held block
// first keeps the block's bytes here (FileTree calls Keep), so the save
// writes what the files held when it began, and a writer waits only for
// the copy of the blocks it changes.
//
// Threads: the saving thread names blocks (Hold) and takes them with the
// volume's lock exclusive; requests keep blocks (Keep, KeepAll) under that
// lock exclusive, or shared while they write inside one file holding its
// content lock, so writes to two files may keep blocks at once. keepLock_
// guards the blocks' state, the waiting lists and the totals; a block's
// item, offset and size are fixed once named. Order: the volume lock, a
// content lock, keepLock_, then the store's locks (a kept copy is read
// from the file under it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/ntstatus.h"

namespace orbelune {

class FileTree;
struct tfileitem;

class SaveHold {
 public:
  // Past keepLimit bytes of kept copies the hold is overrun: it keeps no
  // more and lets every block go, and Take answers
  // STATUS_INSUFFICIENT_RESOURCES; the save must be made again another way.
  explicit SaveHold(uint64_t keepLimit = UINT64_MAX) : keepLimit_(keepLimit) {}
  bool Overrun() const { return overrun_.load(std::memory_order_acquire); }

  // Holds `bytes` bytes of the item from `offset` (at most kChangeBlockBytes,
  // within its Size); answers the block's number for Take.
  size_t Hold(const tfileitem* item, uint64_t offset, uint64_t bytes);
  size_t Blocks() const { return blocks_.size(); }
  uint64_t Bytes(size_t block) const { return blocks_[block].bytes; }

  // Bytes [from, from + n) of block `block` as they were when held, into
  // `to`, from the file or from the copy kept when it changed. A block is
  // taken in order, piece by piece, so the lock need be held only a piece
  // at a time; taking its last byte ends its hold. A failure of the
  // store's (a lost device) is answered, here or when the copy was kept.
  NTSTATUS Take(FileTree& tree, size_t block, uint64_t from, uint64_t n, unsigned char* to);

  // Keeps a copy of every untaken held block that bytes [offset, offset + n)
  // of the item touch, or of all of its blocks: called before they change.
  void Keep(FileTree& tree, const tfileitem* item, uint64_t offset, uint64_t n);
  void KeepAll(FileTree& tree, const tfileitem* item);
  // The bytes of the copies kept and not yet taken.
  uint64_t KeptBytes() const {
    std::lock_guard<std::mutex> hold(keepLock_);
    return keptBytes_;
  }

 private:
  struct Block {
    const tfileitem* item = nullptr;  // not followed once kept: the item may be gone
    uint64_t offset = 0;
    uint64_t bytes = 0;
    bool taken = false;
    bool kept = false;
    NTSTATUS keptStatus = STATUS_SUCCESS;
    std::vector<unsigned char> copy;
  };
  // Under keepLock_.
  void KeepBlock(FileTree& tree, size_t block);

  mutable std::mutex keepLock_;
  std::vector<Block> blocks_;
  // The blocks not yet taken nor kept, by item: the items a change must look at.
  std::unordered_map<const tfileitem*, std::vector<size_t>> waiting_;
  uint64_t keptBytes_ = 0;
  uint64_t keepLimit_;
  std::atomic<bool> overrun_{false};  // set under keepLock_, read by the saver at any time
};

}  // namespace orbelune
