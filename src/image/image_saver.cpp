// Saving again and again to one file: a segment of what changed, or the
// whole image when a segment cannot do.
#include "image/image_saver.h"

#include <algorithm>
#include <limits>

#include "image/crc32c.h"
#include "image/image_format.h"
#include "image/item_walk.h"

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
    // Written but not committed: the changes were taken as saved, and only a
    // whole image can hold them now. Never written (a device or disk
    // failure on the way): the file and the marks are as they were.
    if (layout.blockBytes != 0) known_ = false;
    return false;
  }
  Remember(std::move(layout));
  return true;
}

bool ImageSaver::Save(FileTree& tree, std::shared_mutex& treeLock, ImageSummary* summary,
                      std::string* error) {
  if (!known_) return SaveWhole(tree, treeLock, summary, error);
  ImageSummary counts;
  std::vector<unsigned char> segment;
  std::unordered_map<uint64_t, SavedContent> next;  // what saved_ becomes
  const uint64_t start = layout_.committedBytes;
  {
    std::unique_lock<std::shared_mutex> hold(treeLock);
    auto savedOf = [&](const tfileitem& item) -> const std::vector<BlockPlace>* {
      const auto found = saved_.find(item.Serial);
      return found == saved_.end() ? nullptr : &found->second.places;
    };
    // First the segment's length, to know whether a segment will do. Its
    // memory is made ready with the lock let go (fresh pages cost more than
    // the copy), and the length found again, until there is room for it.
    uint64_t recordBytes = 0, blockBytes = 0, length = 0;
    for (;;) {
      counts = ImageSummary{};
      recordBytes = blockBytes = 0;
      WalkItems(tree.RootItem, [&](const tfileitem& item, uint32_t, uint32_t) {
        ++counts.items;
        const uint64_t blocks = BlocksOf(item);
        recordBytes += RecordBytes(item, &item == &tree.RootItem, blocks);
        if (item.Kind != fkDirectory) {
          ++counts.files;
          counts.contentBytes += static_cast<uint64_t>(item.Size);
        }
        const auto* saved = savedOf(item);
        for (uint64_t i = 0; i < blocks; ++i) {
          if (!BlockChanged(item, saved, i)) continue;
          blockBytes += std::min<uint64_t>(kBlockBytes, item.Size - i * kBlockBytes) + 4;
        }
        return true;
      });
      length = kHeaderBytes + recordBytes + blockBytes + kCommitBytes;
      const uint64_t segments = start - layout_.baseBytes + length;
      if (counts.items > std::numeric_limits<uint32_t>::max() || length > kMaxSegmentBytes ||
          segments > layout_.baseBytes) {
        hold.unlock();
        return SaveWhole(tree, treeLock, summary, error);
      }
      if (segment.size() >= length) break;
      hold.unlock();
      segment.resize(static_cast<size_t>(length + length / 16));  // room for a little growth
      hold.lock();
    }
    segment.resize(static_cast<size_t>(length));
    unsigned char* h = segment.data();
    std::copy(std::begin(kSegmentMark), std::end(kSegmentMark), h);
    Put32(h + kSegmentSequence, layout_.sequence + 1);
    Put32(h + kSegmentBaseChecksum, layout_.baseChecksum);
    Put64(h + kSegmentLength, length);
    Put64(h + kHeaderItems, counts.items);
    Put64(h + kHeaderRecordBytes, recordBytes);
    Put64(h + kHeaderContentBytes, counts.contentBytes);
    Put64(h + kHeaderSavedAt, tree.Os().SystemTimeAsFileTime());
    Put32(h + kSegmentFlags, 0);
    Put32(h + kHeaderChecksum, Crc32c(h, kHeaderChecksum));

    // Then the records and, after them, the changed blocks copied out.
    size_t recordAt = kHeaderBytes;
    uint64_t blockAt = kHeaderBytes + recordBytes;
    bool deviceFailed = false;
    WalkItems(tree.RootItem, [&](const tfileitem& item, uint32_t number, uint32_t parent) {
      const uint64_t blocks = BlocksOf(item);
      const auto* saved = savedOf(item);
      SavedContent& content = next[item.Serial];
      content.size = blocks == 0 ? 0 : static_cast<uint64_t>(item.Size);
      std::vector<BlockPlace>& mine = content.places;
      for (uint64_t i = 0; i < blocks; ++i) {
        if (!BlockChanged(item, saved, i)) {
          mine.push_back((*saved)[i]);
          continue;
        }
        const uint64_t offset = i * kBlockBytes;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, item.Size - offset));
        unsigned char* block = segment.data() + blockAt;
        if (tree.ReadContent(&item, offset, block, n) != STATUS_SUCCESS) {
          deviceFailed = true;
          return false;
        }
        Put32(block + n, BlockChecksum(number, i, block, n));
        mine.push_back({start + blockAt, number});
        blockAt += n + 4;
      }
      const bool root = &item == &tree.RootItem;
      const size_t bytes = RecordBytes(item, root, blocks);
      PutRecord(segment.data() + recordAt, bytes, item, parent, root, mine);
      recordAt += bytes;
      return true;
    });
    if (deviceFailed) {
      *error = "cannot save the drive to " + path_ +
               ": the graphics device failed to give back the bytes of a file";
      return false;
    }
    ForgetChanges(tree);
  }

  unsigned char* commit = segment.data() + segment.size() - kCommitBytes;
  std::copy(std::begin(kCommitMark), std::end(kCommitMark), commit);
  Put32(commit + 8, Crc32c(segment.data(), segment.size() - kCommitBytes));
  Put32(commit + 12, Crc32c(commit, 12));

  // The changes are no longer marked: until a save succeeds, only a whole
  // image can hold them.
  known_ = false;
  std::string why;
  std::unique_ptr<DurableOutput> out = files_.Append(path_, start, &why);
  if (out == nullptr || !out->Write(segment.data(), segment.size(), &why) || !out->Commit(&why)) {
    *error = "cannot save the drive to " + path_ + ": " + why;
    return false;
  }
  known_ = true;
  layout_.committedBytes = start + segment.size();
  ++layout_.sequence;
  saved_ = std::move(next);
  counts.imageBytes = layout_.committedBytes;
  counts.writtenBytes = segment.size();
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
