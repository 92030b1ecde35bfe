// Drive images: a point-in-time copy of the whole tree (every directory, file
// and named-stream item with its name, attributes, times and bytes) in one
// file, and the way back into an empty tree. The layout is in image_format.h.
//
// Threads: the caller's thread. Saving reads the tree and the store and
// marks blocks saved: while the volume is mounted it takes the volume's lock
// exclusive to make the records and hold the content, and again for each
// piece of content it copies out (WriteImage); loading happens before the first mount.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/durable_files.h"
#include "image/progress.h"
#include "tree/file_tree.h"

namespace orbelune {

struct ImageSummary {
  uint64_t items = 0;  // the root included
  uint64_t files = 0;
  uint64_t contentBytes = 0;
  uint64_t imageBytes = 0;
  uint64_t writtenBytes = 0;  // what a save wrote: the image, or a segment
  bool incremental = false;   // a save that added a segment
};

// Where one content block lies in an image file: its bytes' offset, and the
// record number its checksum names (that of the save that wrote it).
struct BlockPlace {
  uint64_t offset = 0;
  uint32_t record = 0;
};

// What a save or a load knows of an image file, so that the next save can
// add a segment to it (image_saver.h).
struct ImageLayout {
  uint32_t blockBytes = 0;
  uint32_t baseChecksum = 0;    // the base header's checksum
  uint64_t baseBytes = 0;       // the base image's length, end mark included
  uint64_t committedBytes = 0;  // up to the end of the last committed segment
  uint32_t sequence = 0;        // that segment's number; 0: none
  // By record number of the last committed state: each file's block places
  // (nothing for directories and empty files), its size (0 for a
  // directory), and the serial of the item that record was saved from or
  // loaded into.
  std::vector<std::vector<BlockPlace>> places;
  std::vector<uint64_t> sizes;
  std::vector<uint64_t> serials;
};

// Writes the tree into *out, made by files.Replace(path). Its header and
// records are made, and its content blocks held (tree/save_hold.h), with
// treeLock held exclusive; *out is made then, and the content copied out
// while the disk writes, with the lock let
// go (requests go on; those that change a held block keep a copy of it),
// or with it held throughout when holdLock says so. False with *error when
// a device transfer or a write fails, or (*overrun) requests changed more
// than kMaxKeptBytes of held blocks; *out is then to be discarded, and on
// success committed by the caller. With a
// layout, fills it in as for an image file holding only this and takes the
// tree's unsaved blocks as saved (given back when it fails). With a progress output, the content
// bytes written are shown there.
bool WriteImage(FileTree& tree, std::shared_mutex& treeLock, bool holdLock, DurableFiles& files,
                const std::string& path, std::unique_ptr<DurableOutput>* out, ImageSummary* summary,
                std::string* error, ImageLayout* layout = nullptr,
                ProgressOutput* progress = nullptr, bool* overrun = nullptr);
// The copies of held blocks a whole image's save may keep for requests that
// change them before it is done; past that it is made again with requests
// waiting.
inline constexpr uint64_t kMaxKeptBytes = 256u << 20;

// Fills an empty tree from an image in two steps, so that an image can be
// refused before the graphics device is set up. Begin reads the header and
// every record into the empty tree (items without content) and checks the
// records, their checksums, the file's length and, when capacity is not 0,
// that the files fit a drive of that many bytes; it needs no store. Finish,
// once the store is set up, checks room in it and reads the content. After a
// failure of either (or when the loader is dropped between them) the tree is
// emptied again; *error names the first bad part as ReadImage does.
class ImageLoader {
 public:
  explicit ImageLoader(FileTree& tree);
  ~ImageLoader();
  ImageLoader(const ImageLoader&) = delete;
  ImageLoader& operator=(const ImageLoader&) = delete;

  bool Begin(std::unique_ptr<DurableInput> in, uint64_t capacity, std::string* error);
  bool Finish(ImageSummary* summary, std::string* error);
  // After a Finish: what the next save may add to.
  const ImageLayout& Layout() const { return layout_; }
  // Gives up a load that was begun: the tree is empty again.
  void Abandon();
  // Finish shows the content bytes read there (none: nothing is shown).
  void ShowProgress(ProgressOutput* progress) { progress_ = progress; }

 private:
  class Loader;
  FileTree& tree_;
  std::unique_ptr<DurableInput> in_;
  std::unique_ptr<Loader> loader_;
  ImageLayout layout_;
  ProgressOutput* progress_ = nullptr;
};

// Fills an empty tree from an image: the base, and with segments after it the
// last one committed (a torn tail is ignored). Everything is checked (the layout, each
// record, every checksum, and whether the files fit the store) before the
// tree is given to anyone; on failure the tree is emptied again and *error
// names the first bad part: "header: ...", "record N: ..." (the root is
// record 0) or "end mark: ...".
bool ReadImage(DurableInput& in, FileTree& tree, ImageSummary* summary, std::string* error);

// Saves the tree to path: a temporary file beside it, written as
// WriteImage does (requests wait only while the records are made), then
// flushed and renamed over path. On failure path keeps what it held.
// With a layout (see WriteImage), it takes the tree's unsaved blocks as
// saved, for an ImageSaver to add to the file. Progress as for WriteImage.
bool SaveDriveImage(FileTree& tree, std::shared_mutex& treeLock, DurableFiles& files,
                    const std::string& path, ImageSummary* summary, std::string* error,
                    ImageLayout* layout = nullptr, ProgressOutput* progress = nullptr);

// Loads path into the empty tree; on failure the tree stays empty and the
// file is untouched. Both report a whole sentence in *error.
bool LoadDriveImage(FileTree& tree, DurableFiles& files, const std::string& path,
                    ImageSummary* summary, std::string* error, ImageLayout* layout = nullptr);

// LoadDriveImage's first step (see ImageLoader::Begin), with its sentence;
// FinishLoadingDriveImage is the second.
bool BeginLoadingDriveImage(ImageLoader& loader, DurableFiles& files, const std::string& path,
                            uint64_t capacity, std::string* error);
bool FinishLoadingDriveImage(ImageLoader& loader, const std::string& path, ImageSummary* summary,
                             std::string* error);

}  // namespace orbelune
