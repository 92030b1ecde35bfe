// The content blocks a save holds (tree/save_hold.h), copied out into the
// pieces of an image file, each followed by its checksum: the one way both
// a whole image and a segment write a file's bytes.
//
// Threads: the saving thread. With a lock, each piece is copied holding it
// exclusive and let go after, so a request waits for one piece at most (the
// hold keeps what writers change meanwhile). Exclusive rather than shared:
// a writer waiting for shared holders may wait through many pieces, while
// one exclusive holder hands the lock to the next waiting writer. Without a
// lock, the caller holds the volume's lock exclusive throughout.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "image/background_io.h"
#include "image/progress.h"
#include "tree/file_tree.h"

namespace orbelune::image {

// The record and block number a held block is saved under, in hold order.
struct HeldBlock {
  uint32_t record;
  uint64_t index;
};

// The bytes one hold of the lock copies: a writer waits for no more.
inline constexpr size_t kTakeBytes = 64u << 10;

// While it lives, the tree's content changes keep copies for the hold. Made
// with the lock held exclusive; it takes the lock exclusive again to let go.
class TreeHold {
 public:
  TreeHold(FileTree& tree, std::shared_mutex& lock, SaveHold& hold) : tree_(tree), lock_(lock) {
    tree.SetSaveHold(&hold);
  }
  ~TreeHold() {
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    tree_.SetSaveHold(nullptr);
  }
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;

 private:
  FileTree& tree_;
  std::shared_mutex& lock_;
};

// Writes every held block in order. *sum, when given, goes on over each
// byte written; shown, when given, counts the file bytes. False with
// *error when the device fails or the hold is overrun (hold.Overrun()).
bool WriteHeldBlocks(FileTree& tree, std::shared_mutex* lock, SaveHold& hold,
                     const std::vector<HeldBlock>& blocks, WriteBehind& writer, Progress* shown,
                     uint32_t* sum, std::string* error);

// Bytes of memory into the pieces, a piece at a time.
void WriteBytes(WriteBehind& writer, const std::vector<unsigned char>& bytes);

}  // namespace orbelune::image
