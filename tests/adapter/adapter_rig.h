// A mounted volume for tests: a small simulated store, the tree, the served
// volume and the sim driver that talks to it through the callback table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../support/pattern.h"
#include "adapter/callbacks.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_driver.h"
#include "platform/sim/sim_os.h"
#include "tree/file_tree.h"
#include "tree/tree_check.h"

namespace orbelune::test {

class QuietStoreView : public StoreView {
 public:
  void ShowMessage(const std::string&) override {}
  void SetDeviceLabel(const std::string&) override {}
};

inline DOKAN_OPERATIONS Operations() {
  DOKAN_OPERATIONS ops;
  FillDriverOperations(&ops);
  return ops;
}

// deviceBuffers as the store takes them: n device buffers give a store of
// n + 3 chunks (four live in cache slots, one buffer is the spare); 0 leaves
// the store unset, so no extent can be had. A device that shares host
// memory has its buffers mapped.
struct VolumeRig {
  explicit VolumeRig(int deviceBuffers = 1, bool sharesHostMemory = false)
      : sim{{SimPlatform{"Sim Platform", {SimDevice{.hostUnified = sharesHostMemory}}}}} {
    if (deviceBuffers > 0) {
      StoreOptions options;
      options.MaxDeviceBytes = static_cast<uint64_t>(deviceBuffers) * ChunkSize;
      EXPECT_EQ(store.SetUpStore(options), SetupResult::kOk);
    }
    tree.CoarseNow = 132000000000000000ULL;
    volume.MountHandle = 0x1234567890ABCDEFULL;
  }
  ~VolumeRig() {
    driver.reset();  // closes what a test left open
    EXPECT_EQ(CheckTree(tree), "");
  }

  // The item a path names now, or null.
  tfileitem* Item(std::u16string_view path) {
    std::u16string upper = UpperAscii(path);
    LookupResult found = tree.LookupPath(upper);
    return found.status == STATUS_SUCCESS ? found.item : nullptr;
  }
  tfileitem* ItemOf(SimDriver::Handle h) {
    return reinterpret_cast<tfileitem*>(driver->Info(h).Context);
  }

  // Whole-file helpers through handles.
  SimDriver::Handle NewFile(std::u16string_view path, const std::vector<uint8_t>& bytes = {}) {
    SimDriver::Handle h = driver->CreateFile(path);
    EXPECT_NE(h, 0);
    if (!bytes.empty()) {
      uint32_t done = 0;
      EXPECT_EQ(driver->Write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, &done),
                STATUS_SUCCESS);
    }
    return h;
  }
  void MakeFile(std::u16string_view path, const std::vector<uint8_t>& bytes = {}) {
    driver->Close(NewFile(path, bytes));
  }
  void MakeDirectory(std::u16string_view path) {
    SimDriver::Handle h = driver->CreateDirectory(path);
    ASSERT_NE(h, 0);
    driver->Close(h);
  }
  std::vector<uint8_t> ReadAll(SimDriver::Handle h) {
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_EQ(driver->GetInfo(h, &info), STATUS_SUCCESS);
    uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    std::vector<uint8_t> bytes(size);
    uint64_t at = 0;
    while (at < size) {
      uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(size - at, 1 << 24));
      uint32_t done = 0;
      EXPECT_EQ(driver->Read(h, bytes.data() + at, piece, static_cast<int64_t>(at), &done),
                STATUS_SUCCESS);
      if (done == 0) break;
      at += done;
    }
    return bytes;
  }
  std::vector<uint8_t> ReadFileAt(std::u16string_view path) {
    SimDriver::Handle h = driver->Open(path);
    EXPECT_NE(h, 0);
    if (h == 0) return {};
    std::vector<uint8_t> bytes = ReadAll(h);
    driver->Close(h);
    return bytes;
  }
  std::vector<std::u16string> List(std::u16string_view path) {
    std::vector<std::u16string> names;
    SimDriver::Handle h = driver->Open(path);
    EXPECT_NE(h, 0);
    if (h == 0) return names;
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(driver->FindFiles(h, &entries), STATUS_SUCCESS);
    for (const auto& e : entries) names.emplace_back(e.cFileName);
    driver->Close(h);
    return names;
  }

  SimCl sim;
  FaultyCl cl{sim};  // transfers fail when a test asks
  SimOs os;
  QuietStoreView view;
  VramStore store{cl, os, view};
  FileTree tree{store, os};
  Volume volume{tree};
  std::unique_ptr<SimDriver> driver =
      std::make_unique<SimDriver>(Operations(), GlobalContextFor(volume));
};

inline uint64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

}  // namespace orbelune::test
