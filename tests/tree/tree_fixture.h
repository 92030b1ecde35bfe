// A file tree on a small simulated store, and helpers to build items and to
// put known bytes into files and read them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../support/pattern.h"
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
// their faults) happen.
struct TreeRig {
  explicit TreeRig(int deviceBuffers = 3) {
    if (deviceBuffers > 0) {
      StoreOptions options;
      options.MaxDeviceBytes = static_cast<uint64_t>(deviceBuffers) * ChunkSize;
      EXPECT_EQ(store.SetUpStore(options), SetupResult::kOk);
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

  SimCl sim{{SimPlatform{"Sim Platform", {SimDevice{}}}}};
  FaultyCl cl{sim};  // fault plan in front of the simulated runtime
  SimOs os;
  QuietView view;
  VramStore store{cl, os, view};
  FileTree tree{store, os};
};

// Writes into the file's storage as the write callback does: the host block
// or the store. The range must lie inside Allocated.
inline NTSTATUS PutBytes(FileTree& tree, const tfileitem* item, uint64_t offset,
                         const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return STATUS_SUCCESS;
  if (item->Kind == fkRam) {
    std::memcpy(item->RamBlock() + offset, bytes.data(), bytes.size());
    return STATUS_SUCCESS;
  }
  if (item->Kind == fkVram)
    return tree.Store().StoreWrite(bytes.data(), item->Data + offset, bytes.size());
  return STATUS_INVALID_PARAMETER;
}

// The file's first Size bytes.
inline std::vector<uint8_t> GetBytes(FileTree& tree, const tfileitem* item) {
  std::vector<uint8_t> bytes(static_cast<size_t>(item->Size));
  if (bytes.empty()) return bytes;
  if (item->Kind == fkRam) {
    std::memcpy(bytes.data(), item->RamBlock(), bytes.size());
  } else if (item->Kind == fkVram) {
    EXPECT_EQ(tree.Store().StoreRead(item->Data, bytes.data(), bytes.size()), STATUS_SUCCESS);
  } else {
    ADD_FAILURE() << "a file of Size " << item->Size << " without storage";
  }
  return bytes;
}

// Resizes and sets Size as a write or end-of-file change does after success.
inline NTSTATUS SetLength(FileTree& tree, tfileitem* item, uint64_t n, uint64_t limit) {
  NTSTATUS status = tree.ResizeContent(item, n, limit);
  if (status == STATUS_SUCCESS && item->Kind != fkDirectory) item->Size = static_cast<int64_t>(n);
  return status;
}

struct FreeList {
  std::vector<uint64_t> starts, lengths;
  bool operator==(const FreeList&) const = default;
};
inline FreeList FreeListOf(const VramStore& store) {
  std::lock_guard<std::mutex> lock(store.FreeLock);
  return {store.FreeStarts, store.FreeLengths};
}

}  // namespace orbelune::test
