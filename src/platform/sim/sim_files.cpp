#include "platform/sim/sim_files.h"

#include <algorithm>
#include <cstring>

namespace orbelune {

namespace {

class SimOutput : public DurableOutput {
 public:
  SimOutput(SimFiles& files, std::string temp, std::string target)
      : files_(files), temp_(std::move(temp)), target_(std::move(target)) {
    files_.Temporary[temp_];
  }
  ~SimOutput() override { files_.Temporary.erase(temp_); }

  bool Write(const void* bytes, size_t count, std::string* error) override {
    std::string& data = files_.Temporary[temp_];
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

  bool Commit(std::string* error) override {
    if (files_.FailFlush) {
      *error = "flushing " + temp_ + " to the disk failed: Input/output error";
      return false;
    }
    if (files_.FailRename) {
      *error = "renaming " + temp_ + " failed: Permission denied";
      return false;
    }
    files_.Files[target_] = std::move(files_.Temporary[temp_]);
    return true;
  }

 private:
  SimFiles& files_;
  std::string temp_;
  std::string target_;
};

class SimInput : public DurableInput {
 public:
  SimInput(const SimFiles& files, std::string bytes) : files_(files), bytes_(std::move(bytes)) {}

  uint64_t Size() const override { return bytes_.size(); }

  bool Read(void* buffer, size_t count, size_t* got, std::string* error) override {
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
  if (!UnwritablePrefix.empty() && path.rfind(UnwritablePrefix, 0) == 0) {
    *error = "cannot create a file beside " + path + ": Permission denied";
    return nullptr;
  }
  return std::make_unique<SimOutput>(*this, path + ".tmp" + std::to_string(++made_), path);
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
