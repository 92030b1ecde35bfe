// A file tree on a small simulated store, and helpers to build items and to
// put known bytes into files and read them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../support/free_list_access.h"
#include "../support/pattern.h"
#include "../support/system_loader.h"
#include "platform/opencl/opencl_runtime.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_os.h"
#include "tree/file_tree.h"
#include "tree/tree_check.h"

namespace orbelune::test {

class QuietView : public StoreView {
 public:
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void SetDeviceLabel(const std::string&) override {}
  std::vector<std::string> messages;
};

// deviceBuffers 0 leaves the store unset, so no extent can be had. n >= 1
// gives a store of n + 3 chunks: four sit in the cache slots, one buffer is
// the spare, so with n > 1 some chunks live on the device and transfers (and
// their faults) happen. The store runs on the simulated runtime, or on the
// system's own (any device type) when asked; Ready() says whether there is one.
struct TreeRig {
  // sharesHostMemory: the simulated device keeps its buffers in host memory,
  // so the store maps them.
  explicit TreeRig(int deviceBuffers = 3, bool realRuntime = false, bool sharesHostMemory = false)
      : runtime(
            realRuntime
                ? LoadOpenClRuntime(loader)
                : std::make_unique<SimCl>(std::vector<SimPlatform>{
                      {"Sim Platform",
                       {SimDevice{"Sim GPU", kClDeviceTypeGpu, 8589934592, sharesHostMemory}}}})) {
    if (deviceBuffers > 0) {
      StoreOptions options;
      options.AnyDeviceType = realRuntime;
      options.MaxDeviceBytes = static_cast<uint64_t>(deviceBuffers) * ChunkSize;
      ready = store.SetUpStore(options) == SetupResult::kOk && store.BufferCount == deviceBuffers;
      if (!realRuntime) {
        EXPECT_TRUE(ready);
      }
    }
  }

  tfileitem* Add(tfileitem* dir, const std::u16string& name, uint32_t kind = fkEmpty) {
    auto* item = new tfileitem;
    item->Name = name;
    item->UpperName = UpperAscii(name);
    item->Kind = kind;
    item->Attributes = kind == fkDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    FileTree::AppendChild(dir, item);
    return item;
  }
  tfileitem* Root() { return &tree.RootItem; }
  bool Ready() const { return ready; }
  // The simulated runtime's counts of moved bytes; null on the real one.
  const SimCl::Traffic* Moved() const {
    auto* sim = dynamic_cast<const SimCl*>(runtime.get());
    return sim ? &sim->Moved : nullptr;
  }

  SystemLibraryLoader loader;  // declared before the runtime it loads
  std::unique_ptr<ClApi> runtime;
  FaultyCl cl{*runtime};  // fault plan in front of the runtime
  SimOs os;
  QuietView view;
  VramStore store{cl, os, view};
  FileTree tree{store, os};
  bool ready = false;
};

// Writes into the file as the write callback does. The range must lie inside
// Size.
inline NTSTATUS PutBytes(FileTree& tree, tfileitem* item, uint64_t offset,
                         const std::vector<uint8_t>& bytes) {
  if (!bytes.empty() && item->Kind != fkRam && item->Kind != fkVram)
    return STATUS_INVALID_PARAMETER;
  return tree.WriteContent(item, offset, bytes.data(), bytes.size());
}

// The file's first Size bytes, as the read callback sees them.
inline std::vector<uint8_t> GetBytes(FileTree& tree, const tfileitem* item) {
  std::vector<uint8_t> bytes(static_cast<size_t>(item->Size));
  if (bytes.empty()) return bytes;
  if (item->Kind != fkRam && item->Kind != fkVram) {
    ADD_FAILURE() << "a file of Size " << item->Size << " without storage";
  } else {
    EXPECT_EQ(tree.ReadContent(item, 0, bytes.data(), bytes.size()), STATUS_SUCCESS);
  }
  return bytes;
}

// Resizes and sets Size as a write or end-of-file change does after success.
inline NTSTATUS SetLength(FileTree& tree, tfileitem* item, uint64_t n, uint64_t limit) {
  NTSTATUS status = tree.ResizeContent(item, n, limit);
  if (status == STATUS_SUCCESS && item->Kind != fkDirectory) FileTree::SetSize(item, n);
  return status;
}

struct FreeList {
  std::vector<uint64_t> starts, lengths;
  bool operator==(const FreeList&) const = default;
};
inline FreeList FreeListOf(const VramStore& store) {
  return {FreeListAccess::Starts(store), FreeListAccess::Lengths(store)};
}

}  // namespace orbelune::test
