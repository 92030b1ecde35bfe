// Saving again and again to one file: a segment of what changed, or the
// whole image when a segment cannot do.
#include "image/image_saver.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "image/background_io.h"
#include "image/crc32c.h"
#include "image/image_format.h"
#include "image/item_walk.h"
#include "image/progress.h"

namespace orbelune {

using namespace image;

namespace {

// Whether block i of the item must be written: it changed, or the last save
// did not have it at all.
bool BlockChanged(const tfileitem& item, const std::vector<BlockPlace>* saved, uint64_t i) {
  return saved == nullptr || i >= saved->size() ||
         (i < item.UnsavedBlocks.size() && item.UnsavedBlocks[i]);
}

// The bytes a segment save copies out in one hold of the lock: a writer
// waits for no more than this.
constexpr size_t kTakeBytes = 64u << 10;

uint64_t BlocksOf(const tfileitem& item) {
  return item.Kind == fkDirectory ? 0 : BlockCount(static_cast<uint64_t>(item.Size), kBlockBytes);
}

}  // namespace

void ImageSaver::Adopt(FileTree& tree, const ImageLayout& layout) {
  ForgetChanges(tree);
  Remember(layout);
}

void ImageSaver::Remember(ImageLayout layout) {
  saved_.clear();
  // Segments name blocks of one size: a file of another starts afresh.
  known_ = layout.blockBytes == kBlockBytes && layout.serials.size() == layout.places.size() &&
           layout.sizes.size() == layout.places.size();
  marked_ = known_;
  if (!known_) return;
  for (size_t i = 0; i < layout.serials.size(); ++i)
    saved_[layout.serials[i]] = {layout.sizes[i], std::move(layout.places[i])};
  layout.places.clear();
  layout.sizes.clear();
  layout.serials.clear();
  layout_ = std::move(layout);
}

bool ImageSaver::SaveWhole(FileTree& tree, std::shared_mutex& treeLock, ImageSummary* summary,
                           std::string* error) {
  ImageLayout layout;
  if (!SaveDriveImage(tree, treeLock, files_, path_, summary, error, &layout, progress_)) {
    // Written but not committed: the changes were taken as saved, and only a
    // whole image can hold them now. Never written (a device or disk
    // failure on the way): the file and the marks are as they were.
    if (layout.blockBytes != 0) known_ = false;
    return false;
  }
  Remember(std::move(layout));
  return true;
}

// What a segment save names under the lock and writes after it.
struct ImageSaver::Segment {
  ImageSummary counts;
  uint64_t recordBytes = 0;
  uint64_t blockBytes = 0;           // the changed blocks with their checksums
  uint64_t length = 0;               // the whole segment, commit mark included
  std::vector<unsigned char> front;  // the header and the records
  struct Block {
    uint32_t record;
    uint64_t index;
  };
  std::vector<Block> blocks;  // in the order of the hold's, which is the file's
  SaveHold hold;
  std::unordered_map<uint64_t, SavedContent> next;  // what saved_ becomes
};

const std::vector<BlockPlace>* ImageSaver::SavedPlaces(const tfileitem& item) const {
  const auto found = saved_.find(item.Serial);
  return found == saved_.end() ? nullptr : &found->second.places;
}

void ImageSaver::Measure(FileTree& tree, Segment& segment) const {
  ImageSummary& counts = segment.counts;
  counts = ImageSummary{};
  segment.recordBytes = segment.blockBytes = 0;
  WalkItems(tree.RootItem, [&](const tfileitem& item, uint32_t, uint32_t) {
    ++counts.items;
    const uint64_t blocks = BlocksOf(item);
    segment.recordBytes += RecordBytes(item, &item == &tree.RootItem, blocks);
    if (item.Kind != fkDirectory) {
      ++counts.files;
      counts.contentBytes += static_cast<uint64_t>(item.Size);
    }
    const auto* saved = SavedPlaces(item);
    for (uint64_t i = 0; i < blocks; ++i) {
      if (!BlockChanged(item, saved, i)) continue;
      segment.blockBytes += std::min<uint64_t>(kBlockBytes, item.Size - i * kBlockBytes) + 4;
    }
    return true;
  });
  segment.length = kHeaderBytes + segment.recordBytes + segment.blockBytes + kCommitBytes;
}

void ImageSaver::Name(FileTree& tree, Segment& segment) {
  unsigned char* h = segment.front.data();
  std::copy(std::begin(kSegmentMark), std::end(kSegmentMark), h);
  Put32(h + kSegmentSequence, layout_.sequence + 1);
  Put32(h + kSegmentBaseChecksum, layout_.baseChecksum);
  Put64(h + kSegmentLength, segment.length);
  Put64(h + kHeaderItems, segment.counts.items);
  Put64(h + kHeaderRecordBytes, segment.recordBytes);
  Put64(h + kHeaderContentBytes, segment.counts.contentBytes);
  Put64(h + kHeaderSavedAt, tree.Os().SystemTimeAsFileTime());
  Put32(h + kSegmentFlags, 0);
  Put32(h + kHeaderChecksum, Crc32c(h, kHeaderChecksum));

  // Each record names where its blocks lie: unchanged ones where the file
  // has them, changed ones where this segment will put them, in walk order.
  const uint64_t start = layout_.committedBytes;
  size_t recordAt = kHeaderBytes;
  uint64_t blockAt = kHeaderBytes + segment.recordBytes;
  WalkItems(tree.RootItem, [&](const tfileitem& item, uint32_t number, uint32_t parent) {
    const uint64_t blocks = BlocksOf(item);
    const auto* saved = SavedPlaces(item);
    SavedContent& content = segment.next[item.Serial];
    content.size = blocks == 0 ? 0 : static_cast<uint64_t>(item.Size);
    std::vector<BlockPlace>& mine = content.places;
    for (uint64_t i = 0; i < blocks; ++i) {
      if (!BlockChanged(item, saved, i)) {
        mine.push_back((*saved)[i]);
        continue;
      }
      const uint64_t offset = i * kBlockBytes;
      const uint64_t n = std::min<uint64_t>(kBlockBytes, item.Size - offset);
      segment.hold.Hold(&item, offset, n);
      segment.blocks.push_back({number, i});
      mine.push_back({start + blockAt, number});
      blockAt += n + 4;
    }
    const bool root = &item == &tree.RootItem;
    const size_t bytes = RecordBytes(item, root, blocks);
    PutRecord(segment.front.data() + recordAt, bytes, item, parent, root, mine);
    recordAt += bytes;
    return true;
  });
}

bool ImageSaver::Write(FileTree& tree, std::shared_mutex& treeLock, Segment& segment,
                       std::string* error, bool* flushing) {
  std::unique_ptr<DurableOutput> out = files_.Append(path_, layout_.committedBytes, error);
  if (out == nullptr) return false;
  WriteBehind writer(*out);
  uint32_t sum = 0;
  for (size_t at = 0; at < segment.front.size();) {
    const size_t n = std::min(kPieceBytes, segment.front.size() - at);
    std::memcpy(writer.Reserve(n), segment.front.data() + at, n);
    writer.Advance(n);
    at += n;
  }
  sum = Crc32c(segment.front.data(), segment.front.size());
  std::vector<unsigned char>().swap(segment.front);

  std::optional<Progress> shown;
  if (progress_ != nullptr) shown.emplace(*progress_, "saving", segment.blockBytes);
  // A piece at a time under the lock shared: requests that read go on
  // beside the copy, and one that writes waits for one piece at most.
  for (size_t b = 0; b < segment.blocks.size() && !writer.Failed(); ++b) {
    const size_t n = static_cast<size_t>(segment.hold.Bytes(b));
    unsigned char* block = writer.Reserve(n + 4);
    for (size_t from = 0; from < n; from += kTakeBytes) {
      const size_t piece = std::min(kTakeBytes, n - from);
      std::shared_lock<std::shared_mutex> reading(treeLock);
      if (segment.hold.Take(tree, b, from, piece, block + from) != STATUS_SUCCESS) {
        *error = "the graphics device failed to give back the bytes of a file";
        return false;
      }
    }
    Put32(block + n, BlockChecksum(segment.blocks[b].record, segment.blocks[b].index, block, n));
    sum = Crc32c(block, n + 4, sum);
    writer.Advance(n + 4);
    if (shown) shown->Add(n + 4);
  }
  unsigned char* commit = writer.Reserve(kCommitBytes);
  std::copy(std::begin(kCommitMark), std::end(kCommitMark), commit);
  Put32(commit + 8, sum);
  Put32(commit + 12, Crc32c(commit, 12));
  writer.Advance(kCommitBytes);
  if (!writer.Finish(error)) return false;
  *flushing = true;
  return out->Commit(error);
}

bool ImageSaver::Save(FileTree& tree, std::shared_mutex& treeLock, ImageSummary* summary,
                      std::string* error) {
  if (!known_ || !marked_) return SaveWhole(tree, treeLock, summary, error);
  Segment segment;
  segment.front.resize(static_cast<size_t>(frontBytes_));  // as large as last time's
  {
    std::unique_lock<std::shared_mutex> hold(treeLock);
    // Whether a segment will do, and its length. The memory for its records
    // is made ready with the lock let go (fresh pages cost more than the
    // walk), and the length found again, until there is room for them.
    for (;;) {
      Measure(tree, segment);
      const uint64_t segments = layout_.committedBytes - layout_.baseBytes + segment.length;
      if (segment.counts.items > std::numeric_limits<uint32_t>::max() ||
          segment.blockBytes > kMaxSegmentBytes || segments > layout_.baseBytes) {
        hold.unlock();
        return SaveWhole(tree, treeLock, summary, error);
      }
      const uint64_t front = kHeaderBytes + segment.recordBytes;
      if (segment.front.size() >= front) break;
      hold.unlock();
      segment.front.resize(static_cast<size_t>(front + front / 16));  // room for a little growth
      hold.lock();
    }
    frontBytes_ = kHeaderBytes + segment.recordBytes;
    segment.front.resize(static_cast<size_t>(frontBytes_));
    Name(tree, segment);
    ForgetChanges(tree);
    tree.SetSaveHold(&segment.hold);
  }

  // The changes are no longer marked: until a save succeeds, only a whole
  // image can hold them. The file still holds the last committed save, for
  // a reload, unless the failure comes at the final flush: the segment may
  // then count or not.
  marked_ = false;
  std::string why;
  bool written, flushing = false;
  {
    // The tree lets go of the hold however the writing ends.
    struct LetGo {
      FileTree& tree;
      std::shared_mutex& lock;
      ~LetGo() {
        std::unique_lock<std::shared_mutex> hold(lock);
        tree.SetSaveHold(nullptr);
      }
    } letGo{tree, treeLock};
    written = Write(tree, treeLock, segment, &why, &flushing);
  }
  if (!written) {
    if (flushing) known_ = false;
    *error = "cannot save the drive to " + path_ + ": " + why;
    return false;
  }
  marked_ = true;
  layout_.committedBytes += segment.length;
  ++layout_.sequence;
  saved_ = std::move(segment.next);
  ImageSummary& counts = segment.counts;
  counts.imageBytes = layout_.committedBytes;
  counts.writtenBytes = segment.length;
  counts.incremental = true;
  if (summary != nullptr) *summary = counts;
  return true;
}

const ImageSaver::SavedContent* ImageSaver::Saved(uint64_t serial) const {
  if (!known_) return nullptr;
  const auto found = saved_.find(serial);
  return found == saved_.end() ? nullptr : &found->second;
}

std::unique_ptr<DurableInput> ImageSaver::OpenSaved(std::string* error) {
  return files_.Open(path_, error);
}

bool ImageSaver::ReadSavedBlock(DurableInput& in, const BlockPlace& place, uint64_t index, size_t n,
                                unsigned char* to, std::string* error) {
  unsigned char sum[4];
  if (!in.ReadAt(place.offset, to, n, error) || !in.ReadAt(place.offset + n, sum, 4, error))
    return false;
  if (Get32(sum) != BlockChecksum(place.record, index, to, n)) {
    *error = "content block " + std::to_string(index) + " has a wrong checksum";
    return false;
  }
  return true;
}

}  // namespace orbelune
