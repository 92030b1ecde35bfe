// Saving to and loading from a named file: the durable-replace steps around
// the writer, and the sentences the user reads.
#include "image/drive_image.h"

#include "image/item_walk.h"

namespace orbelune {

bool SaveDriveImage(FileTree& tree, std::shared_mutex& treeLock, DurableFiles& files,
                    const std::string& path, ImageSummary* summary, std::string* error,
                    ImageLayout* layout, ProgressOutput* progress) {
  std::string why;
  std::unique_ptr<DurableOutput> out = files.Replace(path, &why);
  bool saved = out != nullptr;
  if (saved) {
    // Requests wait while the tree is written out; flushing to the disk
    // needs the tree no more.
    std::unique_lock<std::shared_mutex> lock(treeLock);
    saved = WriteImage(tree, *out, summary, &why, layout, progress);
    if (saved && layout != nullptr) image::ForgetChanges(tree);
    lock.unlock();
    saved = saved && out->Commit(&why);
  }
  if (!saved) *error = "cannot save the drive to " + path + ": " + why;
  return saved;
}

namespace {

bool Refused(const std::string& path, const std::string& why, std::string* error) {
  *error = "cannot load the drive image " + path + ": " + why;
  return false;
}

}  // namespace

bool BeginLoadingDriveImage(ImageLoader& loader, DurableFiles& files, const std::string& path,
                            uint64_t capacity, std::string* error) {
  std::string why;
  std::unique_ptr<DurableInput> in = files.Open(path, &why);
  if (in == nullptr || !loader.Begin(std::move(in), capacity, &why))
    return Refused(path, why, error);
  return true;
}

bool FinishLoadingDriveImage(ImageLoader& loader, const std::string& path, ImageSummary* summary,
                             std::string* error) {
  std::string why;
  return loader.Finish(summary, &why) || Refused(path, why, error);
}

bool LoadDriveImage(FileTree& tree, DurableFiles& files, const std::string& path,
                    ImageSummary* summary, std::string* error, ImageLayout* layout) {
  ImageLoader loader(tree);
  if (!BeginLoadingDriveImage(loader, files, path, 0, error) ||
      !FinishLoadingDriveImage(loader, path, summary, error))
    return false;
  if (layout != nullptr) *layout = loader.Layout();
  return true;
}

}  // namespace orbelune
