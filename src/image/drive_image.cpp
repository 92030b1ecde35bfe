// Saving to and loading from a named file: the durable-replace steps around
// the writer, and the sentences the user reads.
#include "image/drive_image.h"

namespace orbelune {

bool SaveDriveImage(FileTree& tree, std::shared_mutex& treeLock, DurableFiles& files,
                    const std::string& path, ImageSummary* summary, std::string* error,
                    ImageLayout* layout, ProgressOutput* progress) {
  std::string why;
  bool saved = false;
  // Requests go on while the content is copied out; when they change more
  // of it than the save may keep, it is made again with them waiting.
  for (const bool holdLock : {false, true}) {
    std::unique_ptr<DurableOutput> out;
    bool overrun = false;
    saved = WriteImage(tree, treeLock, holdLock, files, path, &out, summary, &why, layout, progress,
                       &overrun);
    if (overrun && !holdLock) continue;
    saved = saved && out->Commit(&why);
    break;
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
