// The drive through Win32 calls on a drive letter, as Windows programs use
// it: the driver library installed and the volume mounted at `root`.
#pragma once

#include <map>
#include <string>

#include "behaviour/drive_client.h"

namespace orbelune::behaviour {

class Win32Client : public DriveClient {
 public:
  // A drive ("R:", "R:\") or a directory on it.
  explicit Win32Client(const std::u16string& root);
  ~Win32Client() override;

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
  Answer Space(SpaceInfo* out) override;
  bool FreesNamesOfOpenFiles() const override { return false; }

 private:
  std::wstring Native(const std::u16string& path) const;
  void* Raw(Handle h) const;

  std::wstring root_;  // "\\?\R:\" and any directory, ending in a backslash
  std::map<Handle, void*> handles_;
  Handle next_ = 1;
};

}  // namespace orbelune::behaviour
