// Saving to and loading from a named file: the durable-replace steps around
// the writer, and the sentences the user reads.
#include "image/drive_image.h"

namespace orbelune {

bool SaveDriveImage(FileTree& tree, std::mutex& treeLock, DurableFiles& files,
                    const std::string& path, ImageSummary* summary, std::string* error) {
  std::string why;
  std::unique_ptr<DurableOutput> out = files.Replace(path, &why);
  bool saved = out != nullptr;
  if (saved) {
    // Requests wait while the tree is written out; flushing to the disk
    // needs the tree no more.
    std::unique_lock<std::mutex> lock(treeLock);
    saved = WriteImage(tree, *out, summary, &why);
    lock.unlock();
    saved = saved && out->Commit(&why);
  }
  if (!saved) *error = "cannot save the drive to " + path + ": " + why;
  return saved;
}

bool LoadDriveImage(FileTree& tree, DurableFiles& files, const std::string& path,
                    ImageSummary* summary, std::string* error) {
  std::string why;
  std::unique_ptr<DurableInput> in = files.Open(path, &why);
  const bool loaded = in != nullptr && ReadImage(*in, tree, summary, &why);
  if (!loaded) *error = "cannot load the drive image " + path + ": " + why;
  return loaded;
}

}  // namespace orbelune
