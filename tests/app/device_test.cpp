// The program with a device that goes away: files in host memory keep
// working, files on the device answer an error, the status says why, and
// the device is made again with the lost files named; with a drive image,
// the files its last save holds come back from it.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "adapter/callbacks.h"
#include "app/control_commands.h"
#include "app_rig.h"
#include "defrag/defragmenter.h"
#include "platform/sim/sim_driver.h"
#include "platform/sim/sim_files.h"

namespace orbelune::test {
namespace {

// The drive each case loses: A in host memory; on the device b (saved,
// unchanged since), d (saved twice, then changed, a handle open on it) and
// e (made after the saves). Without an image nothing is saved.
struct LosingDrive {
  SimDriver& driver;
  SimDriver::Handle dHandle;
  tfileitem* b;
};

constexpr uint64_t kBlock = 1 << 20;

// Image files whose reads note whether the volume's lock was free meanwhile
// (asked from another thread: this one may hold it). The drive's requests
// must not wait for the disk.
class LockWatchingFiles final : public SimFiles {
 public:
  std::shared_mutex* Watched = nullptr;  // none: reads are not watched
  int Reads = 0, ReadsUnderLock = 0;

  std::unique_ptr<DurableInput> Open(const std::string& path, std::string* error) override {
    std::unique_ptr<DurableInput> in = SimFiles::Open(path, error);
    return in == nullptr ? nullptr : std::make_unique<Input>(*this, std::move(in));
  }

 private:
  struct Input final : DurableInput {
    Input(LockWatchingFiles& files, std::unique_ptr<DurableInput> in)
        : files(files), in(std::move(in)) {}
    uint64_t Size() const override { return in->Size(); }
    bool Read(void* buffer, size_t count, size_t* got, std::string* error) override {
      files.Note();
      return in->Read(buffer, count, got, error);
    }
    bool ReadAt(uint64_t offset, void* buffer, size_t count, std::string* error) override {
      files.Note();
      return in->ReadAt(offset, buffer, count, error);
    }
    LockWatchingFiles& files;
    std::unique_ptr<DurableInput> in;
  };
  void Note() {
    if (Watched == nullptr) return;
    ++Reads;
    std::thread([this] {
      if (!Watched->try_lock()) {
        ++ReadsUnderLock;
        return;
      }
      Watched->unlock();
    }).join();
  }
};

std::string Text(const std::vector<uint8_t>& bytes, uint64_t at, size_t n) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

TEST(DeviceLoss, FilesDegradeStatusTellsAndTheDeviceComesBack) {
  struct Case {
    const char* name;
    std::function<void(AppRig&, LosingDrive&)> lose;  // and whatever notices it
    bool savesFirst = false;  // the drive's image is saved just before the loss
  };
  const Case cases[] = {
      {"lost under a read",
       [](AppRig& r, LosingDrive& d) {
         r.sim.LoseDevice(kClDeviceNotAvailable);
         uint8_t byte;
         EXPECT_EQ(r.form->Tree.ReadContent(d.b, 0, &byte, 1), STATUS_IO_DEVICE_ERROR);
       }},
      {"lost under a write",
       [](AppRig& r, LosingDrive& d) {
         r.sim.LoseDevice(kClInvalidCommandQueue);
         uint32_t done = 0;
         EXPECT_EQ(d.driver.Write(d.dHandle, "lost", 4, 8, &done), STATUS_IO_DEVICE_ERROR);
       }},
      {"lost during a save",
       [](AppRig& r, LosingDrive&) {
         // To the drive's own image this is a whole rewrite (a segment would
         // outgrow the base): its failure keeps the last save known.
         r.sim.LoseDevice(kClInvalidContext);
         const std::string own = r.form->DriveImagePath();
         const std::string path = own.empty() ? "/saved.img" : own;
         std::string report;
         EXPECT_FALSE(r.form->SaveImage(path, &report));
         if (own.empty()) {
           EXPECT_FALSE(r.options.ImageFiles->Exists(path)) << "no image of wrong bytes";
         }
       }},
      {"lost during defragmentation",
       [](AppRig& r, LosingDrive&) {
         // A gap below b: compaction moves b first.
         r.form->Store.ReleaseExtent(4 * ChunkSize, kBlock);
         r.sim.LoseDevice(kClInvalidContext);
         EXPECT_EQ(CompactStore(r.form->Tree), STATUS_IO_DEVICE_ERROR);
       }},
      {"contents gone, found by the minute's check",
       [](AppRig& r, LosingDrive&) {
         r.sim.LoseContents();
         r.form->RefreshStatus();  // schedules the first check
         r.os.Advance(60000);
         r.form->RefreshStatus();
       }},
      {"contents gone over a sleep",
       [](AppRig& r, LosingDrive&) {
         // The commands the system's sleep hook sends.
         EXPECT_EQ(RunControlCommand(*r.form, r.view, "sleep", "", "").ExitStatus, 0);
         r.sim.LoseContents();
         EXPECT_EQ(RunControlCommand(*r.form, r.view, "wake", "", "").ExitStatus, 1);
       },
       true},
  };
  for (const Case& c : cases) {
    for (const bool withImage : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withImage ? ", with an image" : ", without an image"));
      LockWatchingFiles files;
      AppRig rig(3);  // six chunks: four in cache slots, two on the device
      rig.options.ImageFiles = &files;
      if (withImage) {
        rig.options.ImagePath = "/drive.img";
        rig.options.SaveImageAtStop = true;
      }
      TFormVRAM& f = rig.Started();
      files.Watched = &f.DriveVolume.Lock;
      DOKAN_OPERATIONS ops{};
      FillDriverOperations(&ops);
      SimDriver driver(ops, GlobalContextFor(f.DriveVolume));
      // Bytes outside the tree hold the slots' chunks (and one MiB more), so
      // the files land on the device.
      uint64_t taken = 0;
      ASSERT_EQ(f.Store.PlaceExtent(4 * ChunkSize + kBlock, nullptr, 0, &taken), STATUS_SUCCESS);
      tfileitem* small = new tfileitem;
      small->Name = small->UpperName = u"A";
      FileTree::AppendChild(&f.Tree.RootItem, small);
      ASSERT_EQ(f.Tree.ResizeContent(small, 4, ChunkSize), STATUS_SUCCESS);
      FileTree::SetSize(small, 4);
      ASSERT_EQ(f.Tree.WriteContent(small, 0, "host", 4), STATUS_SUCCESS);
      tfileitem* big = rig.AddStoreFile(u"b", kBlock);
      ASSERT_EQ(big->Data, 4 * ChunkSize + kBlock);
      tfileitem* changed = rig.AddStoreFile(u"d", kBlock + 4096);
      std::string report;
      uint32_t done = 0;
      // d's second block changes between two saves, its first after them:
      // the image has its blocks in the base and in a segment.
      if (withImage) {
        ASSERT_TRUE(f.SaveImage("/drive.img", &report)) << report;
      }
      ASSERT_EQ(f.Tree.WriteContent(changed, kBlock, "two!", 4), STATUS_SUCCESS);
      if (withImage) {
        ASSERT_TRUE(f.SaveImage("/drive.img", &report)) << report;
      }
      const SimDriver::Handle old = driver.Open(u"/d");
      ASSERT_NE(old, 0);
      ASSERT_EQ(driver.Write(old, "new!", 4, 0, &done), STATUS_SUCCESS);
      tfileitem* fresh = rig.AddStoreFile(u"e", kBlock);
      LosingDrive drive{driver, old, big};

      c.lose(rig, drive);
      f.RefreshStatus();
      EXPECT_TRUE(f.Store.DeviceIsLost());
      EXPECT_NE(rig.view.StatusText.find("Device lost: "), std::string::npos)
          << rig.view.StatusText;
      const std::string json = RunControlCommand(f, rig.view, "status --json", "", "").Text;
      EXPECT_NE(json.find("\"device_lost\":true,\"device_loss\":\""), std::string::npos) << json;
      char got[4] = {};
      EXPECT_EQ(f.Tree.ReadContent(small, 0, got, 4), STATUS_SUCCESS);
      EXPECT_EQ(std::string(got, 4), "host");
      EXPECT_EQ(f.Tree.ReadContent(big, 0, got, 4), STATUS_IO_DEVICE_ERROR);

      // Tries back off while the device stays away, and succeed once it is back.
      if (rig.sim.DeviceLost()) {
        rig.os.Advance(1000);
        f.RefreshStatus();
        EXPECT_TRUE(f.Store.DeviceIsLost());
        rig.sim.RestoreDevice();
        rig.os.Advance(1000);
        f.RefreshStatus();
        EXPECT_TRUE(f.Store.DeviceIsLost()) << "retried before its wait of two seconds";
      }
      rig.os.Advance(1000);
      f.WatchDevice();
      ASSERT_FALSE(f.Store.DeviceIsLost());
      EXPECT_EQ(files.Reads > 0, withImage);
      EXPECT_EQ(files.ReadsUnderLock, 0);
      // What comes back: without an image nothing; with one, what its last
      // save holds (all of it when the sleep saved just before the loss).
      struct Outcome {
        std::vector<std::string> lost, rolledBack;
        std::string told;    // the status after recovery; empty: the usual line
        size_t exact;        // files reloaded unchanged
        const char* dReads;  // at the start of d through a new handle; null: an error
      };
      const Outcome o =
          !withImage ? Outcome{{"/b", "/d", "/e"}, {}, "files lost: /b, /d, /e", 0, nullptr}
          : c.savesFirst
              ? Outcome{{}, {}, "", 3, "new!"}
              : Outcome{{"/e"},
                        {"/d"},
                        "files reloaded from the image as last saved: /d; files lost: /e",
                        1,
                        "dddd"};
      if (o.exact > 0) {
        EXPECT_EQ(rig.view.StatusText, " Device was lost; " + std::to_string(o.exact) +
                                           (o.exact == 1 ? " file" : " files") +
                                           " reloaded from the image unchanged");
      }
      f.RefreshStatus();
      EXPECT_EQ(f.LostFiles, o.lost);
      EXPECT_EQ(f.RolledBackFiles, o.rolledBack);
      EXPECT_EQ(f.StoreErrorText, o.told.empty() ? "" : " Device was lost; " + o.told);
      auto list = [](const std::vector<std::string>& names) {
        std::string out;
        for (const std::string& name : names) out += (out.empty() ? "\"" : ",\"") + name + "\"";
        return "[" + out + "]";
      };
      EXPECT_NE(RunControlCommand(f, rig.view, "status --json", "", "")
                    .Text.find("\"device_loss\":null,\"lost_files\":" + list(o.lost) +
                               ",\"rolled_back_files\":" + list(o.rolledBack)),
                std::string::npos);
      auto isLost = [&](const char* name) {
        return std::find(o.lost.begin(), o.lost.end(), name) != o.lost.end();
      };
      EXPECT_EQ(f.Tree.ReadContent(small, 0, got, 4), STATUS_SUCCESS);
      EXPECT_EQ(f.Tree.ReadContent(fresh, 0, got, 4),
                isLost("/e") ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS);
      EXPECT_EQ(f.Tree.ReadContent(big, 0, got, 4),
                isLost("/b") ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS);
      if (!isLost("/b")) {
        EXPECT_EQ(std::string(got, 4), "bbbb");
      }

      // The handle that wrote d's newer bytes fails from then on, as every
      // handle on a lost file does, unless they came back; a new one reads
      // d as last saved.
      std::vector<uint8_t> bytes(kBlock + 4096);
      const bool wentBack = !o.rolledBack.empty() || isLost("/d");
      EXPECT_EQ(driver.Read(old, bytes.data(), 4, 0, &done),
                wentBack ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS);
      if (!o.rolledBack.empty()) {
        EXPECT_EQ(driver.Write(old, "more", 4, 0, &done), STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(driver.SetEndOfFile(old, 0), STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(driver.Flush(old), STATUS_IO_DEVICE_ERROR);
      }
      const SimDriver::Handle again = driver.Open(u"/d");
      ASSERT_NE(again, 0);
      const NTSTATUS read =
          driver.Read(again, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, &done);
      if (o.dReads != nullptr) {
        ASSERT_EQ(read, STATUS_SUCCESS);
        EXPECT_EQ(done, bytes.size());
        EXPECT_EQ(Text(bytes, 0, 4), o.dReads);
        EXPECT_EQ(Text(bytes, kBlock, 8), "two!dddd");
      } else {
        EXPECT_EQ(read, STATUS_IO_DEVICE_ERROR);
      }
      driver.Close(old);
      driver.Close(again);
      EXPECT_TRUE(f.Tree.Detached().empty());
      // New files use the device again.
      tfileitem* later = rig.AddStoreFile(u"c", kBlock);
      EXPECT_EQ(f.Tree.ReadContent(later, 0, got, 4), STATUS_SUCCESS);
      EXPECT_EQ(got[0], 'c');
    }
  }
}

// The panel's window hears of sleep and wake from the system itself.
TEST(DeviceLoss, PowerMessagesCheckTheDeviceOnWake) {
  AppRig rig(3);
  TFormVRAM& f = rig.Started();
  EXPECT_FALSE(f.WndProc(kWmPowerBroadcast, kPbtApmSuspend, 0));
  rig.sim.LoseContents();
  EXPECT_FALSE(f.WndProc(kWmPowerBroadcast, kPbtApmResumeAutomatic, 0));
  EXPECT_TRUE(f.Store.DeviceIsLost());
  rig.os.Advance(1000);
  f.RefreshStatus();
  EXPECT_FALSE(f.Store.DeviceIsLost());
  EXPECT_EQ(rig.sim.LiveBuffers(), 4u);  // three chunk buffers and the canary
  EXPECT_EQ(f.Store.CheckDevice(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace orbelune::test
