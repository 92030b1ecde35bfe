// Drive images: a point-in-time copy of the whole tree (every directory, file
// and named-stream item with its name, attributes, times and bytes) in one
// file, and the way back into an empty tree. The layout is in image_format.h.
//
// Threads: the caller's thread. Saving reads the tree and the store, so while
// the volume is mounted the caller holds the lock that keeps the callbacks
// out (SaveDriveImage takes it); loading happens before the first mount.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/durable_files.h"
#include "tree/file_tree.h"

namespace orbelune {

struct ImageSummary {
  uint64_t items = 0;  // the root included
  uint64_t files = 0;
  uint64_t contentBytes = 0;
  uint64_t imageBytes = 0;
};

// Writes the tree into out, streaming the bytes through one block-sized
// buffer. The tree must not change meanwhile. False with *error when a
// device transfer or a write fails; out is then to be discarded.
bool WriteImage(FileTree& tree, DurableOutput& out, ImageSummary* summary, std::string* error);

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
  // Gives up a load that was begun: the tree is empty again.
  void Abandon();

 private:
  class Loader;
  FileTree& tree_;
  std::unique_ptr<DurableInput> in_;
  std::unique_ptr<Loader> loader_;
};

// Fills an empty tree from an image. Everything is checked (the layout, each
// record, every checksum, and whether the files fit the store) before the
// tree is given to anyone; on failure the tree is emptied again and *error
// names the first bad part: "header: ...", "record N: ..." (the root is
// record 0) or "end mark: ...".
bool ReadImage(DurableInput& in, FileTree& tree, ImageSummary* summary, std::string* error);

// Saves the tree to path: a temporary file beside it, written while
// treeLock is held (requests wait meanwhile), then flushed and renamed over
// path after the lock is released. On failure path keeps what it held.
bool SaveDriveImage(FileTree& tree, std::mutex& treeLock, DurableFiles& files,
                    const std::string& path, ImageSummary* summary, std::string* error);

// Loads path into the empty tree; on failure the tree stays empty and the
// file is untouched. Both report a whole sentence in *error.
bool LoadDriveImage(FileTree& tree, DurableFiles& files, const std::string& path,
                    ImageSummary* summary, std::string* error);

// LoadDriveImage's first step (see ImageLoader::Begin), with its sentence;
// FinishLoadingDriveImage is the second.
bool BeginLoadingDriveImage(ImageLoader& loader, DurableFiles& files, const std::string& path,
                            uint64_t capacity, std::string* error);
bool FinishLoadingDriveImage(ImageLoader& loader, const std::string& path, ImageSummary* summary,
                             std::string* error);

}  // namespace orbelune
