// What an unmount does to the handles still open: the driver library closes
// its instance without a CloseFile for them, the FUSE bridge ends them first.
// Either way, what they held must come back.
#include <string>
#include <vector>

#include "adapter/driver_binding.h"
#include "adapter_rig.h"
#include "platform/sim/sim_driver_library.h"

namespace orbelune::test {
namespace {

class QuietMountView : public MountView {
 public:
  void ShowMessage(const std::string&) override {}
  void SetMountButtonCaption(const std::string&) override {}
  void SetDriveLetterNote(const std::string&) override {}
  std::u16string MountPointFromPanel() override { return u"R:\\"; }
};

uint64_t FreeBytes(SimDriver& driver) {
  uint64_t available = 0, total = 0, free = 0;
  EXPECT_EQ(driver.GetDiskFreeSpace(&available, &total, &free), STATUS_SUCCESS);
  return free;
}

// A store file (moved there at its close), open at the unmount and never
// closed by the library, is deleted or replaced before the unmount or after
// the next mount: its storage comes back, and no record is left behind.
TEST(Unmount, WhatOpenHandlesHeldComesBackAfterwards) {
  using Handles = SimDriver::OpenHandlesAtUnmount;
  enum class Gone { kDeletedBefore, kReplacedBefore, kDeletedAfter };
  struct Case {
    const char* what;
    Handles handles;
    Gone gone;
  };
  const Case cases[] = {
      {"library, deleted before", Handles::kLeftOpen, Gone::kDeletedBefore},
      {"library, replaced before", Handles::kLeftOpen, Gone::kReplacedBefore},
      {"library, deleted after", Handles::kLeftOpen, Gone::kDeletedAfter},
      {"bridge, deleted before", Handles::kClosed, Gone::kDeletedBefore},
      {"bridge, deleted after", Handles::kClosed, Gone::kDeletedAfter},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VolumeRig rig;
    SimDriverLibrary library;
    library.handlesAtUnmount = k.handles;
    QuietMountView view;
    DriverBinding binding(library, view, rig.volume);
    ASSERT_TRUE(binding.StartDriver(kDriverLibraryWindows, kInstallMessageWindows));
    SimDriver& first = *library.Mounted();
    const uint64_t start = FreeBytes(first);

    const std::vector<uint8_t> content = Pattern(1, 100000);
    SimDriver::Handle h = first.CreateFile(u"\\big");
    uint32_t done = 0;
    ASSERT_EQ(first.Write(h, content.data(), 100000, 0, &done), STATUS_SUCCESS);
    first.Close(h);
    SimDriver::Handle held = first.Open(u"\\big");
    SimDriver::Handle dir = first.CreateDirectory(u"\\dir");
    ASSERT_TRUE(held != 0 && dir != 0);
    ASSERT_LT(FreeBytes(first), start);
    if (k.gone == Gone::kDeletedBefore) {
      ASSERT_EQ(first.DeleteByName(u"\\big", false), STATUS_SUCCESS);
    } else if (k.gone == Gone::kReplacedBefore) {
      SimDriver::Handle small = first.CreateFile(u"\\small");
      ASSERT_EQ(first.Move(small, u"\\BIG", true), STATUS_SUCCESS);
      first.Close(small);
    }

    binding.ToggleMount();
    EXPECT_EQ(library.Mounted(), nullptr);
    binding.ToggleMount();
    ASSERT_NE(library.Mounted(), nullptr);
    SimDriver& again = *library.Mounted();
    if (k.gone == Gone::kDeletedAfter) {
      EXPECT_EQ(again.DeleteByName(u"\\big", false), STATUS_SUCCESS);
    }
    EXPECT_EQ(again.DeleteByName(u"\\dir", true), STATUS_SUCCESS);
    EXPECT_EQ(FreeBytes(again), start);
    EXPECT_TRUE(rig.tree.Detached().empty());
    EXPECT_EQ(CheckTree(rig.tree), "");
    binding.UnmountAtShutdown();
    binding.ShutdownDriver();
  }
}

}  // namespace
}  // namespace orbelune::test
