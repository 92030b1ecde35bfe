// The drive in this process: a volume on the simulated store, reached through
// the in-process driver that calls the callback table as the driver library
// does. Requests by path open a short-lived handle, as Windows does.
#pragma once

#include <memory>

#include "behaviour/drive_client.h"

namespace orbelune::test {
struct VolumeRig;
}

namespace orbelune::behaviour {

class EmbeddedClient : public DriveClient {
 public:
  // A fresh volume whose store holds `chunks` chunks of 32 MiB (at least 4).
  explicit EmbeddedClient(int chunks);
  ~EmbeddedClient() override;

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

 private:
  std::u16string VolumePath(const std::u16string& path) const;
  // Opens a handle for one request by path; the answer when none opened.
  Answer OpenForRequest(const std::u16string& path, uint32_t options, Handle* h);
  // A wall clock moves between requests; a frozen one would hide times
  // stamped at the wrong moment.
  void Tick();

  std::unique_ptr<test::VolumeRig> rig_;
};

}  // namespace orbelune::behaviour
