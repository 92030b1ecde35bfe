// Drive images in the program's life: checked before the store is set up,
// loaded between the store's set-up and the first mount, saved on request and
// at a clean stop.
#include <limits>

#include "app/form_vram.h"
#include "image/drive_image.h"

namespace orbelune {

namespace {

std::string Described(const ImageSummary& s) {
  const uint64_t folders = s.items - s.files - 1;  // the root is no folder of its own
  return std::to_string(s.files) + " files, " + std::to_string(folders) + " folders, " +
         std::to_string(s.contentBytes) + " bytes";
}

}  // namespace

// Everything that can refuse an image without the device is done before the
// store is set up, so a bad image costs no device memory and no time.
bool TFormVRAM::BeginImageLoad() {
  const std::string& path = options_.ImagePath;
  if (path.empty()) return true;
  DurableFiles* files = options_.ImageFiles;
  if (files == nullptr) {
    view_.ShowMessage("Drive images are not available in this program.");
    return false;
  }
  if (options_.SaveImageAtStop) {
    imageSaver_ = std::make_unique<ImageSaver>(*files, path);
    imageSaver_->ShowProgress(options_.ImageProgress);
    if (options_.SaveEveryMs != 0) nextImageSaveMs_ = os_.TickCount64() + options_.SaveEveryMs;
    // A save at stop that cannot work is said now, not after a day's work.
    std::string why;
    if (files->Replace(path, &why) == nullptr) {
      view_.ShowMessage("cannot save the drive to " + path + ": " + why);
      return false;
    }
    if (!files->Exists(path)) {
      ImageNote = "no drive image at " + path + " yet; the drive starts empty";
      imageSaveArmed_ = true;
      return true;
    }
  }
  imageLoad_ = std::make_unique<ImageLoader>(Tree);
  imageLoad_->ShowProgress(options_.ImageProgress);
  std::string error;
  // The drive can hold no more than its cap, whatever the device offers.
  if (!BeginLoadingDriveImage(*imageLoad_, *files, path, options_.DriveBytesCap, &error)) {
    imageLoad_.reset();
    view_.ShowMessage(error);
    return false;
  }
  return true;
}

bool TFormVRAM::FinishImageLoad() {
  if (imageLoad_ == nullptr) return true;
  const std::unique_ptr<ImageLoader> load = std::move(imageLoad_);
  ImageSummary summary;
  std::string error;
  if (!FinishLoadingDriveImage(*load, options_.ImagePath, &summary, &error)) {
    view_.ShowMessage(error);
    return false;
  }
  ImageNote = "loaded " + options_.ImagePath + " (" + Described(summary) + ")";
  // Nothing has changed since: the next save adds to the file as it is.
  if (imageSaver_ != nullptr) imageSaver_->Adopt(Tree, load->Layout());
  imageSaveArmed_ = options_.SaveImageAtStop;
  return true;
}

bool TFormVRAM::SaveImage(const std::string& path, std::string* report) {
  if (options_.ImageFiles == nullptr) {
    *report = "Drive images are not available in this program.";
    return false;
  }
  if (Binding.DriveMounted && options_.ImagePathOnDrive && options_.ImagePathOnDrive(path)) {
    *report = "cannot save the drive to " + path + ": that is on the drive itself";
    return false;
  }
  ImageSummary summary;
  if (imageSaver_ != nullptr && path == imageSaver_->Path()) {
    if (options_.SaveEveryMs != 0) nextImageSaveMs_ = os_.TickCount64() + options_.SaveEveryMs;
    if (!imageSaver_->Save(Tree, DriveVolume.Lock, &summary, report)) return false;
  } else if (!SaveDriveImage(Tree, DriveVolume.Lock, *options_.ImageFiles, path, &summary, report,
                             nullptr, options_.ImageProgress)) {
    return false;
  }
  *report =
      "saved the drive to " + path + " (" + Described(summary) +
      (summary.incremental ? "; " + std::to_string(summary.writtenBytes) + " bytes written" : "") +
      ")";
  return true;
}

uint64_t TFormVRAM::MsUntilImageSave() const {
  if (nextImageSaveMs_ == 0) return std::numeric_limits<uint64_t>::max();
  const uint64_t now = os_.TickCount64();
  return now >= nextImageSaveMs_ ? 0 : nextImageSaveMs_ - now;
}

bool TFormVRAM::SaveImageIfDue(std::string* report) {
  if (imageSaver_ == nullptr || MsUntilImageSave() != 0) return true;
  return SaveImage(imageSaver_->Path(), report);
}

void TFormVRAM::SaveImageFromPanel(bool now) {
  std::string report;
  if (imageSaver_ == nullptr) {
    if (!now) return;
    report = "no drive image is set; nothing was saved";
  } else if (!now && MsUntilImageSave() != 0) {
    return;
  } else {
    SaveImage(imageSaver_->Path(), &report);
  }
  PanelSaveNote = report;
  RefreshStatus();
  // Until the next tick, the status line shows the save in full.
  view_.SetStatusText(report);
}

void TFormVRAM::SaveImageAtStop() {
  if (!imageSaveArmed_) return;
  imageSaveArmed_ = false;
  std::string report;
  imageSaveFailed_ = !SaveImage(options_.ImagePath, &report);
  if (imageSaveFailed_) view_.ShowMessage(report);
  ImageNote = report;
}

}  // namespace orbelune
