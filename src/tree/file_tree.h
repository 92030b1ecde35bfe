// The in-memory file tree: tfileitem records under RootItem, the path lookup,
// and the rules that keep each file's bytes empty, in a host block or in one
// store extent.
//
// Threads: while mounted only the dispatch thread touches the tree; the main
// thread walks or frees it only while unmounted. CoarseNow is the one value
// both threads touch (main writes, dispatch reads), hence atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/driver_abi.h"
#include "core/ntstatus.h"
#include "core/os_services.h"
#include "store/vram_store.h"

namespace orbelune {

inline constexpr uint32_t fkDirectory = 1;
inline constexpr uint32_t fkEmpty = 2;
inline constexpr uint32_t fkRam = 3;
inline constexpr uint32_t fkVram = 4;

inline constexpr uint64_t SmallFileLimit = 8192;
inline constexpr uint64_t kStoreGranule = 4096;

struct tfileitem {
  tfileitem* Parent = nullptr;
  uint64_t CreationTime = 0;  // FILETIME values
  uint64_t LastAccessTime = 0;
  uint64_t LastWriteTime = 0;
  uint64_t Data = 0;  // fkRam: host block address; fkVram: store offset
  int64_t Size = 0;
  uint64_t Allocated = 0;
  std::vector<tfileitem*> Children;
  std::u16string Name;
  std::u16string UpperName;
  uint32_t Kind = fkEmpty;
  uint32_t Attributes = 0;

  // Open handles whose Context names this record, and whether it has left the
  // tree. A record leaves memory only when both say it may: no handle ever
  // reaches a freed item.
  uint32_t OpenHandles = 0;
  bool Unlinked = false;

  unsigned char* RamBlock() const { return reinterpret_cast<unsigned char*>(Data); }
};

struct LookupResult {
  NTSTATUS status = STATUS_SUCCESS;
  tfileitem* item = nullptr;
  // Points into the looked-up path; empty for the root and the empty path.
  std::u16string_view remainder;
  bool has_remainder = false;
};

// ASCII-only upper-casing: a..z become A..Z, every other unit stays.
std::u16string UpperCase(std::u16string_view path);

class FileTree {
 public:
  FileTree(VramStore& store, OsServices& os);
  ~FileTree();
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  void BuildRoot();
  LookupResult LookupPath(std::u16string_view upperPath);
  bool ResolveItem(const WCHAR* FileName, DOKAN_FILE_INFO* info);

  // Handle lifetime. The adapter acquires when it binds an item to a handle's
  // Context and releases at the handle's CloseFile. UnlinkItem takes an item
  // out of the namespace (delete at Cleanup, replace by a rename); its record
  // and storage stay for the handles that still hold it and are freed with
  // the last one. In a freed subtree, records still held by handles are
  // detached the same way instead of freed.
  void AcquireHandle(tfileitem* item);
  void ReleaseHandle(tfileitem* item);
  void UnlinkItem(tfileitem* item);

  NTSTATUS ResizeContent(tfileitem* item, uint64_t n, uint64_t limit);
  void MigrateOnClose(tfileitem* item);
  void ReleaseContent(tfileitem* item);
  void FreeItemTree(tfileitem* item);

  VramStore& Store() { return store_; }
  OsServices& Os() { return os_; }

  tfileitem RootItem;
  std::atomic<uint64_t> CoarseNow{0};

 private:
  VramStore& store_;
  OsServices& os_;
};

}  // namespace orbelune
