// Saves to one image file again and again, each time writing only what
// changed: a segment appended to the file (image_format.h) with every record
// and the content blocks changed since the last save, the unchanged ones
// named where they already lie. The whole image is written anew (temporary
// file and rename) when the file holds no save this object knows, or when
// the segments would outgrow the base.
//
// Threads: Save is called by one thread at a time; the object's own state is
// that thread's. A segment's records are made, and the blocks it will write
// named (a SaveHold, tree/save_hold.h), with treeLock held exclusive; the
// blocks are then copied out a piece at a time, the lock held for each
// piece, while the disk writes (image/held_blocks.h), and a request that
// changes a named block first keeps a copy of it. So no disk write happens
// under the lock, and a request waits for no more than one piece and the
// copy of the blocks it changes. Every item's UnsavedBlocks is touched only
// under the lock exclusive. A whole rewrite is written the same way
// (SaveDriveImage). Saved, OpenSaved and
// ReadSavedBlock belong to the same thread (the main thread reads lost
// files back between saves); what they read is the file, never the tree.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/durable_files.h"
#include "image/drive_image.h"

namespace orbelune {

namespace image {

// A record's length and its bytes at r, for the writer and for segments
// (places: where a segment's file has its blocks; none in a base image).
size_t RecordBytes(const tfileitem& item, bool root, size_t places);
void PutRecord(unsigned char* r, size_t length, const tfileitem& item, uint32_t parent, bool root,
               const std::vector<BlockPlace>& places);

}  // namespace image

class ImageSaver {
 public:
  ImageSaver(DurableFiles& files, std::string path) : files_(files), path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // A whole rewrite shows the bytes written there (none: nothing is shown).
  void ShowProgress(ProgressOutput* progress) { progress_ = progress; }

  // The file was just loaded into tree, which has not changed since: later
  // saves may add to it. Call before the first mount (or under the lock).
  void Adopt(FileTree& tree, const ImageLayout& layout);

  // Saves the tree to the file; on failure the file loads as the last
  // completed save did, and the next save writes the whole image.
  bool Save(FileTree& tree, std::shared_mutex& treeLock, ImageSummary* summary, std::string* error);

  // What the file's last committed save holds of an item's content, by the
  // item's serial: its size and where its blocks lie. Null when the file
  // holds no save this object knows (none yet, or a save failed at its
  // final flush, so the file may hold it or the one before), or the item
  // was not in it.
  struct SavedContent {
    uint64_t size = 0;
    std::vector<BlockPlace> places;
  };
  const SavedContent* Saved(uint64_t serial) const;
  // Opens the file to read saved blocks back; null with *error.
  std::unique_ptr<DurableInput> OpenSaved(std::string* error);
  // Block `index` (n bytes) of a saved item from in into to, its checksum
  // checked; false with *error.
  static bool ReadSavedBlock(DurableInput& in, const BlockPlace& place, uint64_t index, size_t n,
                             unsigned char* to, std::string* error);

  // Past this many changed bytes the whole image is written instead: it
  // bounds the copies a segment's hold may keep of blocks that change while
  // it is written.
  static constexpr uint64_t kMaxSegmentBytes = 512u << 20;

 private:
  struct Segment;
  const std::vector<BlockPlace>* SavedPlaces(const tfileitem& item) const;
  // A segment's counts and lengths, from the tree as it is.
  void Measure(FileTree& tree, Segment& segment) const;
  // Its header and records, and the blocks to write held.
  void Name(FileTree& tree, Segment& segment);
  // Appends it to the file, the held blocks copied out as it goes.
  // *flushing: it failed at the final flush, so the file may hold it or not.
  bool Write(FileTree& tree, std::shared_mutex& treeLock, Segment& segment, std::string* error,
             bool* flushing);
  bool SaveWhole(FileTree& tree, std::shared_mutex& treeLock, ImageSummary* summary,
                 std::string* error);
  void Remember(ImageLayout layout);

  DurableFiles& files_;
  std::string path_;
  bool known_ = false;  // layout_ and saved_ describe the file's last committed state
  ImageLayout layout_;  // its places and sizes are moved into saved_
  std::unordered_map<uint64_t, SavedContent> saved_;  // by item serial
  ProgressOutput* progress_ = nullptr;
  uint64_t frontBytes_ = 0;  // the last segment's header and records
};

}  // namespace orbelune
