// Copying held content blocks into an image file's pieces.
#include "image/held_blocks.h"

#include <algorithm>
#include <cstring>

#include "image/crc32c.h"
#include "image/image_format.h"

namespace orbelune::image {

// True does not mean all was written: a writer that has failed ends the loop early with *error
// untouched, so the caller has to ask the writer too.
bool WriteHeldBlocks(FileTree& tree, std::shared_mutex* lock, SaveHold& hold,
                     const std::vector<HeldBlock>& blocks, WriteBehind& writer, Progress* shown,
                     uint32_t* sum, std::string* error) {
  for (size_t b = 0; b < blocks.size() && !writer.Failed(); ++b) {
    const size_t n = static_cast<size_t>(hold.Bytes(b));
    unsigned char* block = writer.Reserve(n + 4);
    // A block of 150,000 bytes goes in takes of 65,536, 65,536 and 18,928.
    for (size_t from = 0; from < n; from += kTakeBytes) {
      const size_t piece = std::min(kTakeBytes, n - from);
      // Scoped to one pass, so the lock is let go before the next take and before the checksum is
      // computed.
      std::unique_lock<std::shared_mutex> holding;
      if (lock != nullptr) holding = std::unique_lock<std::shared_mutex>(*lock);
      if (hold.Take(tree, b, from, piece, block + from) != STATUS_SUCCESS) {
        *error = hold.Overrun()
                     ? "files changed faster than the save could keep their earlier bytes"
                     : "the graphics device failed to give back the bytes of a file";
        return false;
      }
    }
    Put32(block + n, BlockChecksum(blocks[b].record, blocks[b].index, block, n));
    // The running sum covers the block's 4 checksum bytes too, while progress counts content
    // alone.
    if (sum != nullptr) *sum = Crc32c(block, n + 4, *sum);
    writer.Advance(n + 4);
    if (shown != nullptr) shown->Add(n);
  }
  return true;
}

void WriteBytes(WriteBehind& writer, const std::vector<unsigned char>& bytes) {
  // Empty input reserves nothing; the last piece may be shorter than kPieceBytes.
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(kPieceBytes, bytes.size() - at);
    std::memcpy(writer.Reserve(n), bytes.data() + at, n);
    writer.Advance(n);
    at += n;
  }
}

}  // namespace orbelune::image
