// Watching the device: the canary once a minute and after a wake, the
// status while it is lost, and making it again.
#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/form_vram.h"
#include "defrag/defragmenter.h"
#include "image/image_format.h"

namespace orbelune {

namespace {

constexpr uint64_t kCanaryPeriodMs = 60000;
constexpr uint64_t kFirstRetryMs = 1000;
constexpr uint64_t kLastRetryMs = 60000;

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

size_t TFormVRAM::ReloadFromImage() {
  RolledBackFiles.clear();
  if (imageSaver_ == nullptr) return 0;
  struct Target {
    tfileitem* item;
    uint64_t data;  // where its lost bytes lie: elsewhere, it was rewritten meanwhile
    const ImageSaver::SavedContent* saved;
  };
  std::vector<Target> targets;
  {
    std::lock_guard<std::shared_mutex> guard(DriveVolume.Lock);
    for (tfileitem* item : ItemsWithLostBytes(Tree)) {
      const ImageSaver::SavedContent* saved = imageSaver_->Saved(item->Serial);
      if (saved == nullptr) continue;  // made after the last save: it stays lost
      // Held while the lock is let go, so that a delete cannot free it.
      Tree.AcquireHandle(item);
      targets.push_back({item, item->Data, saved});
    }
  }
  if (targets.empty()) return 0;
  std::string why;
  const std::unique_ptr<DurableInput> in = imageSaver_->OpenSaved(&why);
  // Whether the item still holds the lost bytes it held when the work began.
  auto stillLost = [&](const Target& t) {
    return !t.item->Unlinked && t.item->Kind == fkVram && t.item->Data == t.data &&
           Store.RangeLost(t.item->Data, t.item->Allocated);
  };
  size_t exact = 0;
  std::vector<unsigned char> block;
  for (const Target& t : targets) {
    // The bytes gather in a record of their own, disk reads between the
    // requests, and the file takes them in one step at the end.
    auto staged = std::make_unique<tfileitem>();
    const uint64_t size = t.saved->size;
    bool ok = in != nullptr;
    {
      std::lock_guard<std::shared_mutex> guard(DriveVolume.Lock);
      ok = ok && stillLost(t) && Tree.ResizeContent(staged.get(), size, 0) == STATUS_SUCCESS;
      if (ok) FileTree::SetSize(staged.get(), size);
    }
    for (uint64_t i = 0; ok && i < t.saved->places.size(); ++i) {
      const uint64_t offset = i * image::kBlockBytes;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(image::kBlockBytes, size - offset));
      block.resize(n);
      ok = ImageSaver::ReadSavedBlock(*in, t.saved->places[i], i, n, block.data(), &why);
      std::lock_guard<std::shared_mutex> guard(DriveVolume.Lock);
      ok = ok && Tree.WriteContent(staged.get(), offset, block.data(), n) == STATUS_SUCCESS;
    }
    std::lock_guard<std::shared_mutex> guard(DriveVolume.Lock);
    staged->UnsavedBlocks.clear();  // as the image holds it
    if (ok && stillLost(t)) {
      const bool changed = std::find(t.item->UnsavedBlocks.begin(), t.item->UnsavedBlocks.end(),
                                     true) != t.item->UnsavedBlocks.end();
      if (changed) {
        RolledBackFiles.push_back(PathOf(Tree, t.item));
      } else {
        ++exact;
      }
      // Handles opened before the loss would go on from older bytes without
      // knowing it: a new record takes the file's place and theirs fails.
      if (changed && t.item->OpenHandles > 1) {
        Tree.Supersede(t.item, staged.release());
      } else {
        Tree.TakeContent(t.item, staged.get());
      }
    }
    if (staged != nullptr) Tree.ReleaseContent(staged.get());
    Tree.ReleaseHandle(t.item);
  }
  std::sort(RolledBackFiles.begin(), RolledBackFiles.end());
  return exact;
}

void TFormVRAM::WatchDevice() {
  // A stopping drive has given its device back: nothing to make again.
  if (Exiting || slotsFreed_) return;
  const uint64_t now = os_.TickCount64();
  if (!Store.DeviceIsLost()) {
    if (Store.StoreQueue == nullptr) return;  // no store yet, or stopped
    if (nextCanaryCheck_ == 0) nextCanaryCheck_ = now + kCanaryPeriodMs;
    if (now < nextCanaryCheck_) return;
    nextCanaryCheck_ = now + kCanaryPeriodMs;
    // Callbacks use the store only while they hold this lock; exclusive,
    // nothing reaches the store meanwhile.
    std::lock_guard<std::shared_mutex> guard(DriveVolume.Lock);
    if (Store.CheckDevice() == STATUS_SUCCESS) return;
  }
  StoreErrorText = " Device lost: " + Store.LossReason();
  if (recoveryDelay_ == 0) {
    // Just noticed: the status shows the loss for a tick before the first try.
    recoveryDelay_ = kFirstRetryMs;
    nextRecovery_ = now + recoveryDelay_;
    return;
  }
  if (now < nextRecovery_) return;
  {
    std::lock_guard<std::shared_mutex> guard(DriveVolume.Lock);
    if (!Store.RecreateDevice()) {
      recoveryDelay_ = std::min(2 * recoveryDelay_, kLastRetryMs);
      nextRecovery_ = now + recoveryDelay_;
      return;
    }
  }
  recoveryDelay_ = 0;
  nextRecovery_ = 0;
  nextCanaryCheck_ = now + kCanaryPeriodMs;
  const size_t exact = ReloadFromImage();
  {
    // Kept, answering an I/O error, until deleted: a file that silently came
    // back empty would be worse than one that says it is gone.
    std::lock_guard<std::shared_mutex> guard(DriveVolume.Lock);
    LostFiles = FilesWithLostBytes(Tree);
  }
  std::string told;
  if (!RolledBackFiles.empty())
    told = "files reloaded from the image as last saved: " + Joined(RolledBackFiles);
  if (!LostFiles.empty()) told += (told.empty() ? "" : "; ") + ("files lost: " + Joined(LostFiles));
  StoreErrorText = told.empty() ? "" : " Device was lost; " + told;
  if (exact > 0)
    view_.SetStatusText(" Device was lost; " + std::to_string(exact) +
                        (exact == 1 ? " file" : " files") + " reloaded from the image unchanged");
}

void TFormVRAM::PrepareForSleep() {
  // The device may come back empty: the image is the copy that survives.
  if (options_.ImageFiles == nullptr || options_.ImagePath.empty() || Store.DeviceIsLost()) return;
  std::string report;
  if (!SaveImage(options_.ImagePath, &report)) ImageNote = report;
}

void TFormVRAM::ResumedFromSleep() {
  {
    std::lock_guard<std::shared_mutex> guard(DriveVolume.Lock);
    Store.CheckDevice();
  }
  WatchDevice();
}

}  // namespace orbelune
