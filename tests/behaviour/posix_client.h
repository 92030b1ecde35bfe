// The drive through plain POSIX calls on a directory where it is mounted.
#pragma once

#include <set>
#include <string>

#include "behaviour/drive_client.h"

namespace orbelune::behaviour {

// A Handle here is a raw descriptor, so handle calls go straight to the kernel without a lookup.
// Descriptors still open when the client is destroyed are closed with it.
class PosixClient : public DriveClient {
 public:
  explicit PosixClient(std::string mountPoint) : root_(std::move(mountPoint)) {}
  ~PosixClient() override;

  Answer Open(const std::u16string& path, OpenMode mode, Handle* h) override;
  Answer Close(Handle h) override;
  Answer Read(Handle h, uint64_t offset, size_t length, Bytes* out) override;
  Answer Write(Handle h, uint64_t offset, const Bytes& data) override;
  Answer Append(Handle h, const Bytes& data) override;
  Answer Resize(Handle h, uint64_t size) override;
  Answer Info(Handle h, ItemInfo* out) override;
  Answer Stat(const std::u16string& path, ItemInfo* out) override;
  Answer Truncate(const std::u16string& path, uint64_t size) override;
  Answer MakeDirectory(const std::u16string& path) override;
  Answer RemoveDirectory(const std::u16string& path) override;
  Answer DeleteFile(const std::u16string& path) override;
  Answer Rename(const std::u16string& from, const std::u16string& to, bool replace) override;
  Answer List(const std::u16string& path, std::vector<Entry>* out) override;
  Answer SetTimes(const std::u16string& path, std::optional<Ticks> access,
                  std::optional<Ticks> write) override;
  Answer SetReadOnly(const std::u16string& path, bool readOnly) override;
  // Renaming an item to its own name without replace uses RENAME_NOREPLACE, which finds the target
  // name taken.
  bool RefusesItsOwnNameWithoutReplace() const override { return true; }
  Answer Space(SpaceInfo* out) override;

  // The kernel's EFBIG maps to this outcome in AnswerFromErrno.
  Outcome PastTheDrive() const override { return Outcome::kTooLarge; }
  // On POSIX, unlink depends on the rights to the parent directory, not on the write bits of the
  // file.
  bool DeletesReadOnlyFiles() const override { return true; }
  bool WritesMoveAccessTimes() const override { return false; }

 protected:
  // The kernel sends a closed file's release after close() has returned.
  bool Pause() override;

 private:
  // Gives the UTF-8 path below root_ that the path-based system calls take.
  std::string Native(const std::u16string& path) const;

  // The mount point. Native adds the separating slash itself, and Space queries this directory
  // directly.
  std::string root_;
  // Never holds 0, since Open moves such a descriptor to a higher number.
  std::set<int> open_;  // descriptors opened through this client
};

// errno as an outcome.
Answer AnswerFromErrno(int error);

}  // namespace orbelune::behaviour
