// Watching the device: the canary once a minute and after a wake, the
// status while it is lost, and making it again.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/form_vram.h"
#include "defrag/defragmenter.h"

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
  std::lock_guard<std::shared_mutex> guard(DriveVolume.Lock);
  if (!Store.RecreateDevice()) {
    recoveryDelay_ = std::min(2 * recoveryDelay_, kLastRetryMs);
    nextRecovery_ = now + recoveryDelay_;
    return;
  }
  recoveryDelay_ = 0;
  nextRecovery_ = 0;
  nextCanaryCheck_ = now + kCanaryPeriodMs;
  // Kept, answering an I/O error, until deleted: a file that silently came
  // back empty or old would be worse than one that says it is gone.
  LostFiles = FilesWithLostBytes(Tree);
  StoreErrorText = LostFiles.empty() ? "" : " Device was lost; files lost: " + Joined(LostFiles);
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
