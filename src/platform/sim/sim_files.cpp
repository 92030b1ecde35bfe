/*
 * Plays out saves of drive images against two maps: bytes gather in Temporary and reach Files at
 * Commit, while an append changes its Files entry directly. Replace, Append and Open hand out
 * streams that refer back to the SimFiles, which must outlive them. Writes, cuts, flushes and
 * renames share one counter in Step, which decides whether a step happens, is torn or is refused.
 */
#include "platform/sim/sim_files.h"

#include <algorithm>
#include <cstring>

namespace orbelune {

namespace {

// Writes a temporary file renamed over its target at Commit, or (appending)
// the target itself.
class SimOutput : public DurableOutput {
 public:
  SimOutput(SimFiles& files, std::string temp, std::string target, bool append = false)
      : files_(files), temp_(std::move(temp)), target_(std::move(target)), append_(append) {
    // The empty entry shows the temporary file before its first byte, and lets a save of no bytes
    // commit an empty file.
    if (!append_) files_.Temporary[temp_];
  }
  ~SimOutput() override {
    // Needed after a commit too: the move there takes the bytes but leaves the key in the map.
    if (!append_) files_.Temporary.erase(temp_);
  }

  bool Write(const void* bytes, size_t count, std::string* error) override {
    bool torn = false;
    if (!files_.Step(&torn, error)) return false;
    std::string& data = append_ ? files_.Files[target_] : files_.Temporary[temp_];
    // Half rounds down: a torn write of 5 bytes leaves 2.
    if (torn) {
      data.append(static_cast<const char*>(bytes), count / 2);
      *error = "the machine stopped";
      return false;
    }
    // A full disk keeps what fits: with 10 bytes left, a write of 16 stores 10 and fails, while a
    // write of exactly 10 succeeds.
    if (count > files_.SpaceLeft) {
      data.append(static_cast<const char*>(bytes), static_cast<size_t>(files_.SpaceLeft));
      files_.SpaceLeft = 0;
      *error = "writing " + temp_ + " failed: No space left on device";
      return false;
    }
    data.append(static_cast<const char*>(bytes), count);
    files_.SpaceLeft -= count;
    return true;
  }

  // A replacement takes two steps, flush then rename; an append takes only the flush. If Steps is
  // 4 on entry, CrashAtStep 4 stops the flush and 5 the rename.
  bool Commit(std::string* error) override {
    bool torn = false;
    if (!files_.Step(&torn, error) || Stopped(torn, error)) return false;
    if (files_.FailFlush) {
      *error = "flushing " + temp_ + " to the disk failed: Input/output error";
      return false;
    }
    if (append_) return true;
    if (!files_.Step(&torn, error) || Stopped(torn, error)) return false;
    if (files_.FailRename) {
      *error = "renaming " + temp_ + " failed: Permission denied";
      return false;
    }
    // The target changes only here, past both steps and both faults, so a failed replacement
    // leaves the earlier file whole.
    files_.Files[target_] = std::move(files_.Temporary[temp_]);
    return true;
  }

 private:
  // A flush or rename at the crash's step does not happen.
  static bool Stopped(bool torn, std::string* error) {
    if (torn) *error = "the machine stopped";
    return torn;
  }

  SimFiles& files_;
  std::string temp_;
  std::string target_;
  bool append_;
};

class SimInput : public DurableInput {
 public:
  SimInput(const SimFiles& files, std::string bytes) : files_(files), bytes_(std::move(bytes)) {}

  uint64_t Size() const override { return bytes_.size(); }

  bool ReadAt(uint64_t offset, void* buffer, size_t count, std::string* error) override {
    // Subtracting avoids a sum that could wrap: in 10 bytes, offset 8 and count 3 compares 3 with
    // 2 and is refused.
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
      *error = "reading failed: it ends early";
      return false;
    }
    if (files_.ReadFailsAt >= offset && files_.ReadFailsAt < offset + count) {
      *error = "reading failed: Input/output error";
      return false;
    }
    std::memcpy(buffer, bytes_.data() + offset, count);
    return true;
  }

  bool Read(void* buffer, size_t count, size_t* got, std::string* error) override {
    // The end of the file is no error: n is 0 and the call succeeds. With 10 bytes, at_ 8 and
    // ReadPiece 4, a request for 6 gives 2.
    const size_t n = std::min({count, files_.ReadPiece, bytes_.size() - at_});
    if (n > 0 && files_.ReadFailsAt >= at_ && files_.ReadFailsAt < at_ + n) {
      *error = "reading failed: Input/output error";
      return false;
    }
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    *got = n;
    return true;
  }

 private:
  const SimFiles& files_;
  std::string bytes_;  // a copy: the test may change the file meanwhile
  size_t at_ = 0;
};

}  // namespace

std::unique_ptr<DurableOutput> SimFiles::Replace(const std::string& path, std::string* error) {
  if (OnOpen) OnOpen();
  if (!UnwritablePrefix.empty() && path.rfind(UnwritablePrefix, 0) == 0) {
    *error = "cannot create a file beside " + path + ": Permission denied";
    return nullptr;
  }
  // The running number keeps two saves of one target from sharing a temporary entry.
  return std::make_unique<SimOutput>(*this, path + ".tmp" + std::to_string(++made_), path);
}

// With CrashAtStep 2, steps 0 and 1 pass, step 2 returns true with *torn set, and later ones
// return false. The caller must act on *torn itself.
bool SimFiles::Step(bool* torn, std::string* error) {
  *torn = Steps == CrashAtStep;
  if (Steps++ > CrashAtStep) {
    *error = "the machine stopped";
    return false;
  }
  return true;
}

std::unique_ptr<DurableOutput> SimFiles::Append(const std::string& path, uint64_t keep,
                                                std::string* error) {
  // Runs before the lookup, so a change the callback makes to Files is seen.
  if (OnOpen) OnOpen();
  const auto found = Files.find(path);
  if (found == Files.end()) {
    *error = "cannot open " + path + " for writing: No such file or directory";
    return nullptr;
  }
  bool torn = false;
  if (!Step(&torn, error)) return nullptr;
  // A keep past the end leaves the file as it is. A crash at this step comes after the cut, so the
  // file stays shortened although the caller gets null.
  if (keep < found->second.size()) found->second.resize(static_cast<size_t>(keep));
  if (torn) {
    *error = "the machine stopped";
    return nullptr;
  }
  return std::make_unique<SimOutput>(*this, path, path, true);
}

std::unique_ptr<DurableInput> SimFiles::Open(const std::string& path, std::string* error) {
  const auto found = Files.find(path);
  if (found == Files.end()) {
    *error = "cannot open " + path + ": No such file or directory";
    return nullptr;
  }
  return std::make_unique<SimInput>(*this, found->second);
}

}  // namespace orbelune
