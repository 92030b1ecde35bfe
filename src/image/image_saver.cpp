// Saving again and again to one file: a segment of what changed, or the
// whole image when a segment cannot do.
#include "image/image_saver.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "image/background_io.h"
#include "image/crc32c.h"
#include "image/held_blocks.h"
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
    // Written but not committed (the final flush or rename failed): the
    // file may hold it or the one before, and the changes were taken as
    // saved, so only a whole image can do. Otherwise the file and the marks
    // are as they were.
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
  std::vector<HeldBlock> blocks;     // in the order of the hold's, which is the file's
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
  WriteBytes(writer, segment.front);
  uint32_t sum = Crc32c(segment.front.data(), segment.front.size());
  std::vector<unsigned char>().swap(segment.front);
  std::optional<Progress> shown;
  if (progress_ != nullptr)
    shown.emplace(*progress_, "saving", segment.blockBytes - 4 * segment.blocks.size());
  if (!WriteHeldBlocks(tree, &treeLock, segment.hold, segment.blocks, writer,
                       shown ? &*shown : nullptr, &sum, error))
    return false;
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
  if (!known_) return SaveWhole(tree, treeLock, summary, error);
  Segment segment;
  TakenChanges taken;
  std::optional<TreeHold> holding;  // after the segment: lets go of its hold first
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
    taken = TakeChanges(tree.RootItem);
    holding.emplace(tree, treeLock, segment.hold);
  }

  std::string why;
  bool flushing = false;
  known_ = false;  // as it stays should the writing throw: the marks are out
  const bool written = Write(tree, treeLock, segment, &why, &flushing);
  holding.reset();
  if (!written) {
    // Failed at the final flush: the segment may count or not, and only a
    // whole image can do. Otherwise the file holds the last save still,
    // and the marks go back for the next segment.
    if (!flushing) {
      std::unique_lock<std::shared_mutex> hold(treeLock);
      GiveBackChanges(tree.RootItem, taken);
      known_ = true;
    }
    *error = "cannot save the drive to " + path_ + ": " + why;
    return false;
  }
  known_ = true;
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
