// File items, path lookup, content sizing and handle lifetime.
//
// Threads: while mounted, every function here runs under the volume's lock:
// lookups and reads of content under it shared, beside each other, and so
// do writes inside a file's bytes, each holding that file's ContentLock
// (file_tree.h says what each may change); everything else runs under it
// exclusive; while unmounted, on the main thread alone. The locks are
// taken by the callers.
#include "tree/file_tree.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace orbelune {

namespace {

constexpr char16_t kSeparator = u'\\';
constexpr uint64_t kMaxLength = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Where item sits in children, at or below appendedAt; children.size() when
// it is not there. Searched from both ends of that range at once: deletions
// in listing order find it at the front, most others at or just below
// where it came in.
size_t PlaceOf(const std::vector<tfileitem*>& children, const tfileitem* item, size_t appendedAt) {
  size_t low = 0;
  size_t high = std::min(appendedAt + 1, children.size());
  while (low < high) {
    if (children[--high] == item) return high;
    if (low < high && children[low] == item) return low;
    ++low;
  }
  return children.size();
}

}  // namespace

uint64_t NextItemSerial() {
  // Serial 0 is never handed out.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

uint32_t PosixModeOf(const tfileitem& item) {
  if (item.Mode != 0) return item.Mode;
  if (item.Kind == fkDirectory) return kPosixDirectory | 0755;
  return ModeUnderAttributes(kPosixRegular | 0644, item.Attributes);
}

void FileTree::Touch(tfileitem* item, uint32_t times, uint64_t now) {
  // Writes inside two files, or one file's write beside its readers, stamp
  // under the shared volume lock: each stores its own reading of the clock.
  auto store = [now](uint64_t& time) {
    std::atomic_ref<uint64_t>(time).store(now, std::memory_order_relaxed);
  };
  if (times & kTouchAccess) store(item->LastAccessTime);
  if (times & kTouchWrite) store(item->LastWriteTime);
  if (times & kTouchChange) store(item->ChangeTime);
}

bool AccessTimeDue(AccessTimeRule rule, const tfileitem& item, uint64_t now) {
  if (rule != AccessTimeRule::kRelative) return rule != AccessTimeRule::kOff;
  constexpr uint64_t kDay = 24ull * 3600 * 10000000;  // FILETIME ticks
  const uint64_t atime = AccessTimeOf(item);
  // An access time set ahead of the clock stays until the changes catch up.
  return atime <= WriteTimeOf(item) || atime <= ChangeTimeOf(item) ||
         (now >= atime && now - atime >= kDay);
}

uint32_t FileTree::WriteStamps() const {
  const bool access = MountAccessTimes.value_or(AccessTimes) == AccessTimeRule::kEveryAccess;
  return kTouchWrite | kTouchChange | (access ? kTouchAccess : 0);
}

void FileTree::NoteRead(tfileitem* item) {
  const AccessTimeRule rule = MountAccessTimes.value_or(AccessTimes);
  if (rule == AccessTimeRule::kOff) return;
  const uint64_t now = Now();
  // Readers of one item run together under the shared volume lock; each
  // stores its own reading of the clock.
  if (AccessTimeDue(rule, *item, now))
    std::atomic_ref<uint64_t>(item->LastAccessTime).store(now, std::memory_order_relaxed);
}

FileTree::FileTree(VramStore& store, OsServices& os) : store_(store), os_(os) {
  BuildRoot();
}

FileTree::~FileTree() {
  FreeItemTree(&RootItem);
  // Records still held by handles at teardown: nothing can reach them after
  // the tree is gone, so they go now, together with anything they still hold.
  DestroyDetached();
}

void FileTree::DestroyDetached() {
  // Freeing a detached directory may detach more below it; they go too.
  while (!detached_.empty()) {
    tfileitem* item = *detached_.begin();
    item->OpenHandles = 0;
    Destroy(item);
  }
}

void FileTree::BuildRoot() {
  if (!RootItem.Children.empty()) FreeItemTree(&RootItem);
  RootItem.Parent = &RootItem;
  RootItem.Data = 0;
  RootItem.Size = 0;
  RootItem.Allocated = 0;
  RootItem.Children.clear();
  RootItem.ChildIndex.clear();
  RootItem.OpenHandles = 0;
  RootItem.Unlinked = false;
  RootItem.Attributes = FILE_ATTRIBUTE_DIRECTORY;
  RootItem.Mode = 0;
  RootItem.Uid = kPosixNoOwner;
  RootItem.Gid = kPosixNoOwner;
  RootItem.Name = u"Orbelune";
  RootItem.UpperName = u"ORBELUNE";
  RootItem.CreationTime = os_.SystemTimeAsFileTime();
  RootItem.LastAccessTime = RootItem.CreationTime;
  RootItem.LastWriteTime = RootItem.CreationTime;
  RootItem.ChangeTime = RootItem.CreationTime;
  RootItem.Kind = fkDirectory;
}

LookupResult FileTree::LookupPath(std::u16string_view upperPath) {
  LookupResult result;
  if (upperPath.empty()) {
    result.status = STATUS_OBJECT_NAME_INVALID;
    return result;
  }
  if (upperPath.size() == 1 && upperPath[0] == kSeparator) {
    result.item = &RootItem;
    return result;
  }
  // The leading unit is the separator; it is skipped unexamined. No name
  // holds a separator, so the component up to the next one is the only name
  // that can match; an empty component (two separators in a row, a trailing
  // one) matches nothing.
  tfileitem* dir = &RootItem;
  std::u16string_view text = upperPath.substr(1);
  for (;;) {
    const size_t end = text.find(kSeparator);
    const auto found = dir->ChildIndex.find(text.substr(0, end));
    if (found == dir->ChildIndex.end()) break;
    if (end == std::u16string_view::npos) {
      result.item = found->second.item;
      result.remainder = text;
      result.hasRemainder = true;
      return result;
    }
    // Entered whatever its Kind: a file followed by a separator walks like an
    // empty directory.
    dir = found->second.item;
    text = text.substr(end + 1);
  }
  result.status = text.find(kSeparator) == std::u16string_view::npos ? STATUS_OBJECT_NAME_NOT_FOUND
                                                                     : STATUS_OBJECT_PATH_NOT_FOUND;
  result.item = dir;
  result.remainder = text;
  result.hasRemainder = true;
  return result;
}

tfileitem* FileTree::HandleItem(const WCHAR* FileName, const DOKAN_FILE_INFO* info) {
  if (info != nullptr && info->Context != 0) return reinterpret_cast<tfileitem*>(info->Context);
  if (FileName == nullptr) return nullptr;
  const LookupResult found = LookupPath(UpperAscii(FileName));
  return found.status == STATUS_SUCCESS ? found.item : nullptr;
}

void FileTree::SetAttributes(tfileitem* item, uint32_t attributes) {
  item->Attributes = attributes;
  if (item->Mode != 0) item->Mode = ModeAfterAttributes(item->Mode, attributes);
  Touch(item, kTouchChange);
}

void FileTree::SetPermissions(tfileitem* item, uint32_t mode) {
  const uint32_t type = PosixModeOf(*item) & kPosixTypeMask;
  item->Mode = type | (mode & kPosixPermissionMask);
  item->Attributes = AttributesAfterMode(item->Attributes, item->Mode, item->Kind == fkDirectory);
}

tfileitem* FileTree::AddItem(tfileitem* dir, std::u16string_view name,
                             std::u16string_view upperName, uint32_t kind, uint32_t attributes) {
  auto item = std::make_unique<tfileitem>();
  item->UpperName.assign(upperName);
  item->Name.assign(name);
  const uint64_t now = Now();
  item->CreationTime = now;
  Touch(item.get(), kTouchAccess | kTouchWrite | kTouchChange, now);
  item->Kind = kind;
  item->Attributes = attributes;
  AppendChild(dir, item.get());
  Touch(dir, WriteStamps(), now);
  return item.release();
}

void FileTree::MoveItem(tfileitem* item, tfileitem* dir, tfileitem* replaced, std::u16string& name,
                        std::u16string& upperName) {
  ReserveChild(dir);
  if (replaced != nullptr) UnlinkItem(replaced);
  tfileitem* from = item->Parent;
  MoveChild(item, dir, name, upperName);
  // Both directories change, and so does the item (its name).
  const uint64_t now = Now();
  Touch(item, kTouchChange, now);
  Touch(from, kTouchWrite | kTouchChange, now);
  Touch(dir, kTouchWrite | kTouchChange, now);
}

void FileTree::ReserveChild(tfileitem* dir) {
  std::vector<tfileitem*>& children = dir->Children;
  if (children.size() == children.capacity()) {
    children.reserve(std::max<size_t>(8, children.size() * 2));
  }
  // Grown, and doubled, only when one more key would make it rehash: the
  // library rehashes once the count reaches the load limit, not beyond it.
  auto& index = dir->ChildIndex;
  if (static_cast<double>(index.size() + 1) >=
      static_cast<double>(index.max_load_factor()) * static_cast<double>(index.bucket_count())) {
    index.reserve(std::max<size_t>(8, index.size() * 2));
  }
}

void FileTree::AppendChild(tfileitem* dir, tfileitem* item) {
  assert(dir->Kind == fkDirectory);
  // Both allocations come before the first change; the push cannot throw.
  ReserveChild(dir);
  dir->ChildIndex.try_emplace(item->UpperName, ChildSlot{item, dir->Children.size()});
  dir->Children.push_back(item);
  item->Parent = dir;
}

bool FileTree::RemoveChild(tfileitem* dir, tfileitem* item) {
  std::vector<tfileitem*>& children = dir->Children;
  size_t at = children.size();
  const auto slot = dir->ChildIndex.find(item->UpperName);
  if (slot != dir->ChildIndex.end() && slot->second.item == item) {
    at = PlaceOf(children, item, slot->second.appendedAt);
    dir->ChildIndex.erase(slot);
  }
  // Not indexed (or not where the index says): in a sound tree, no child.
  if (at == children.size())
    at = std::find(children.begin(), children.end(), item) - children.begin();
  if (at == children.size()) return false;
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

void FileTree::MoveChild(tfileitem* item, tfileitem* dir, std::u16string& name,
                         std::u16string& upperName) {
  tfileitem* from = item->Parent;
  // The index node travels with the item and is re-keyed to its new
  // UpperName, so nothing is allocated here.
  auto node = from->ChildIndex.extract(item->UpperName);
  assert(!node.empty() && node.mapped().item == item);
  item->UpperName.swap(upperName);
  item->Name.swap(name);
  node.key() = item->UpperName;
  if (dir != from) {
    std::vector<tfileitem*>& children = from->Children;
    const size_t at = PlaceOf(children, item, node.mapped().appendedAt);
    assert(at < children.size());
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(at));
    node.mapped().appendedAt = dir->Children.size();
    dir->Children.push_back(item);
    item->Parent = dir;
  }
  dir->ChildIndex.insert(std::move(node));
}

void FileTree::AcquireHandle(tfileitem* item) {
  ++item->OpenHandles;
}

void FileTree::ReleaseHandle(tfileitem* item) {
  assert(item->OpenHandles > 0);
  if (item->OpenHandles > 0) --item->OpenHandles;
  if (item->Unlinked && item->OpenHandles == 0) Destroy(item);
}

size_t FileTree::OpenItemCount() const {
  std::vector<const tfileitem*> pending{&RootItem};
  pending.insert(pending.end(), detached_.begin(), detached_.end());
  size_t open = 0;
  while (!pending.empty()) {
    const tfileitem* item = pending.back();
    pending.pop_back();
    if (item->OpenHandles > 0) ++open;
    pending.insert(pending.end(), item->Children.begin(), item->Children.end());
  }
  return open;
}

void FileTree::UnlinkItem(tfileitem* item) {
  assert(item != &RootItem);
  if (item == &RootItem || item->Unlinked) return;
  // Its link count drops, and its directory loses an entry.
  const uint64_t now = Now();
  Touch(item, kTouchChange, now);
  if (item->Parent != nullptr) {
    Touch(item->Parent, kTouchWrite | kTouchChange, now);
    [[maybe_unused]] const bool removed = RemoveChild(item->Parent, item);
    assert(removed);
  }
  item->Parent = nullptr;
  item->Unlinked = true;
  if (item->OpenHandles == 0) {
    FreeItemTree(item);
    delete item;
  } else {
    detached_.insert(item);
  }
}

void FileTree::TakeContent(tfileitem* item, tfileitem* from) {
  if (hold_ != nullptr) hold_->KeepAll(*this, item);
  std::swap(item->Kind, from->Kind);
  std::swap(item->Data, from->Data);
  std::swap(item->Size, from->Size);
  std::swap(item->Allocated, from->Allocated);
  std::swap(item->ZeroFrom, from->ZeroFrom);
  std::swap(item->UnsavedBlocks, from->UnsavedBlocks);
  ReleaseContent(from);
}

void FileTree::Supersede(tfileitem* item, tfileitem* from) {
  assert(item != &RootItem && !item->Unlinked && item->Parent != nullptr);
  if (hold_ != nullptr) hold_->KeepAll(*this, item);
  from->Name = item->Name;
  from->UpperName = item->UpperName;
  from->CreationTime = item->CreationTime;
  from->LastAccessTime = item->LastAccessTime;
  from->LastWriteTime = item->LastWriteTime;
  from->Attributes = item->Attributes;
  from->Mode = item->Mode;
  from->Uid = item->Uid;
  from->Gid = item->Gid;
  from->Device = item->Device;
  from->ChangeTime = item->ChangeTime;
  // The file keeps its number (a save finds its blocks by it); the old record
  // is another file now.
  std::swap(item->Serial, from->Serial);
  // The same place in its directory, so listings keep their order. The
  // index node is re-keyed to view the new record's own UpperName.
  tfileitem* dir = item->Parent;
  auto node = dir->ChildIndex.extract(item->UpperName);
  assert(!node.empty() && node.mapped().item == item);
  node.key() = from->UpperName;
  node.mapped().item = from;
  dir->ChildIndex.insert(std::move(node));
  *std::find(dir->Children.begin(), dir->Children.end(), item) = from;
  from->Parent = dir;
  item->Superseded = true;
  if (item->OpenHandles == 0) {
    item->Parent = nullptr;
    item->Unlinked = true;
    FreeItemTree(item);
    delete item;
  } else {
    Detach(item);
  }
}

void FileTree::ReleaseEveryHandle() {
  std::vector<tfileitem*> pending{&RootItem};
  while (!pending.empty()) {
    tfileitem* item = pending.back();
    pending.pop_back();
    item->OpenHandles = 0;
    pending.insert(pending.end(), item->Children.begin(), item->Children.end());
  }
  DestroyDetached();
}

void FileTree::Detach(tfileitem* item) {
  item->Parent = nullptr;
  item->Unlinked = true;
  detached_.insert(item);
}

void FileTree::Destroy(tfileitem* item) {
  detached_.erase(item);
  FreeItemTree(item);
  delete item;
}

void FileTree::DisposeChildren(tfileitem* dir) {
  // Depth first from the last child, climbing back by Parent rather than by
  // recursion: a chain of directories may be as deep as users make it, and
  // the walk needs no stack and no memory of its own whatever the depth.
  tfileitem* item = dir;
  for (;;) {
    if (!item->Children.empty()) {
      // Nothing looks names up below a directory being emptied; its index
      // goes at once, so coming back to it costs nothing.
      if (!item->ChildIndex.empty()) decltype(item->ChildIndex)().swap(item->ChildIndex);
      item = item->Children.back();
      continue;
    }
    if (item == dir) break;
    tfileitem* parent = item->Parent;
    parent->Children.pop_back();
    std::vector<tfileitem*>().swap(item->Children);
    if (item->OpenHandles > 0) {
      // A handle still uses it: it leaves the tree with its own bytes; what
      // it held below is gone already.
      Detach(item);
    } else {
      FreeItemTree(item);  // no children left: only its own content
      delete item;
    }
    item = parent;
  }
  std::vector<tfileitem*>().swap(dir->Children);
  decltype(dir->ChildIndex)().swap(dir->ChildIndex);
}

// --- Content sizing ---------------------------------------------------------

NTSTATUS FileTree::ResizeContent(tfileitem* item, uint64_t n, uint64_t limit) {
  if (item->Superseded) return STATUS_IO_DEVICE_ERROR;
  // A directory holds no bytes, whatever size is asked for.
  if (item->Kind == fkDirectory) return STATUS_SUCCESS;
  const uint64_t size = static_cast<uint64_t>(item->Size);
  if (n < size) {
    ShrinkContent(item, n);
    return STATUS_SUCCESS;
  }
  if (n <= item->Allocated) return STATUS_SUCCESS;
  return GrowContent(item, n, limit);
}

void FileTree::ShrinkContent(tfileitem* item, uint64_t n) {
  if (hold_ != nullptr) hold_->Keep(*this, item, n, static_cast<uint64_t>(item->Size) - n);
  SetSize(item, n);
  if (item->Kind == fkRam) {
    // A shrink that cannot be had keeps the longer block: the file is still
    // sound with Size below Allocated.
    if (n == 0) {
      DropHostBlock(item);
    } else {
      ResizeHostBlock(item, n);
    }
  } else if (item->Kind == fkVram) {
    const uint64_t rounded = RoundToGranule(n);
    if (rounded < item->Allocated) {
      store_.ShrinkInPlace(item->Data, item->Allocated, rounded);
      item->Allocated = rounded;
    }
  }
  if (n == 0) {
    item->Kind = fkEmpty;
    item->Data = 0;
    item->Allocated = 0;
  }
}

NTSTATUS FileTree::GrowContent(tfileitem* item, uint64_t n, uint64_t limit) {
  // Size is signed, and rounding near 2^64 would wrap: no store holds that.
  if (n > kMaxLength) return STATUS_DISK_FULL;
  const uint64_t rounded = RoundToGranule(n);
  switch (item->Kind) {
    case fkEmpty:
    case fkRam: {
      if (n > limit) return MoveIntoStore(item, rounded);
      if (!HasRoomFor(item, n)) return STATUS_DISK_FULL;
      if (!ResizeHostBlock(item, n)) return STATUS_INSUFFICIENT_RESOURCES;
      item->Kind = fkRam;
      return STATUS_SUCCESS;
    }
    case fkVram:
      if (!HasRoomFor(item, rounded)) return STATUS_DISK_FULL;
      if (store_.GrowInPlace(item->Data, item->Allocated, rounded)) {
        item->Allocated = rounded;
        return STATUS_SUCCESS;
      }
      return store_.RelocateExtent(&item->Data, RealBytes(item), &item->Allocated, rounded);
    default:
      assert(false && "unknown item kind");
      return STATUS_SUCCESS;
  }
}

NTSTATUS FileTree::MoveIntoStore(tfileitem* item, uint64_t rounded) {
  if (!HasRoomFor(item, rounded)) return STATUS_DISK_FULL;
  // A failed transfer leaves both the file and the free list as they were.
  uint64_t start;
  const uint64_t count = item->Kind == fkRam ? RealBytes(item) : 0;
  const NTSTATUS status =
      store_.PlaceExtent(rounded, count > 0 ? item->RamBlock() : nullptr, count, &start);
  if (status != STATUS_SUCCESS) return status;
  if (item->Kind == fkRam) DropHostBlock(item);
  item->Data = start;
  item->Allocated = rounded;
  item->Kind = fkVram;
  return STATUS_SUCCESS;
}

NTSTATUS FileTree::SlideStoreContent(tfileitem* item, uint64_t to) {
  const NTSTATUS status = store_.StoreCopy(item->Data, to, static_cast<uint64_t>(item->Size));
  if (status == STATUS_SUCCESS) item->Data = to;
  return status;
}

uint64_t FileTree::FreeBytes() const {
  const uint64_t store = store_.FreeBytes();
  const uint64_t host = HostBlockSpace();
  return store > host ? store - host : 0;
}

// Storage of either kind takes DriveSpaceOf(Allocated), so a move between
// them is charged only its difference.
bool FileTree::HasRoomFor(const tfileitem* item, uint64_t allocated) const {
  const uint64_t now = DriveSpaceOf(item->Allocated);
  const uint64_t then = DriveSpaceOf(allocated);
  return then <= now || then - now <= FreeBytes();
}

bool FileTree::ResizeHostBlock(tfileitem* item, uint64_t n) {
  void* block = os_.ReallocHost(item->RamBlock(), item->Allocated, n);
  if (block == nullptr) return false;
  hostBlockBytes_.fetch_add(n - item->Allocated, std::memory_order_relaxed);
  hostBlockSpace_.fetch_add(DriveSpaceOf(n) - DriveSpaceOf(item->Allocated),
                            std::memory_order_relaxed);
  item->Data = reinterpret_cast<uint64_t>(block);
  item->Allocated = n;
  return true;
}

void FileTree::DropHostBlock(tfileitem* item) {
  os_.FreeHost(item->RamBlock(), item->Allocated);
  hostBlockBytes_.fetch_sub(item->Allocated, std::memory_order_relaxed);
  hostBlockSpace_.fetch_sub(DriveSpaceOf(item->Allocated), std::memory_order_relaxed);
  item->Data = 0;
  item->Allocated = 0;
}

void FileTree::SetSize(tfileitem* item, uint64_t n) {
  const uint64_t size = static_cast<uint64_t>(item->Size);
  // The block the end lies in changes too: a save writes it shorter or longer.
  const uint64_t low = std::min(n, size);
  if (n != size) NoteChange(item, low, std::max(n, size) - low);
  if (n > size) item->ZeroFrom = std::min(item->ZeroFrom, size);
  item->Size = static_cast<int64_t>(n);
  if (item->ZeroFrom >= n) item->ZeroFrom = kAllReal;
}

void FileTree::NoteChange(tfileitem* item, uint64_t offset, uint64_t n) {
  if (n == 0) return;
  const uint64_t last = (offset + n - 1) / kChangeBlockBytes;
  if (item->UnsavedBlocks.size() <= last) item->UnsavedBlocks.resize(last + 1, false);
  for (uint64_t block = offset / kChangeBlockBytes; block <= last; ++block)
    item->UnsavedBlocks[block] = true;
}

uint64_t FileTree::RealBytes(const tfileitem* item) {
  return std::min(static_cast<uint64_t>(item->Size), item->ZeroFrom);
}

namespace {

bool InsideFile(const tfileitem* item, uint64_t offset, uint64_t n) {
  if (item->Kind == fkDirectory) return false;
  const uint64_t size = static_cast<uint64_t>(item->Size);
  return offset <= size && n <= size - offset;
}

}  // namespace

NTSTATUS FileTree::ReadContent(const tfileitem* item, uint64_t offset, void* destination,
                               uint64_t n) {
  if (item->Superseded) return STATUS_IO_DEVICE_ERROR;
  if (n == 0) return STATUS_SUCCESS;
  if (!InsideFile(item, offset, n)) return STATUS_INVALID_PARAMETER;
  const uint64_t real = RealBytes(item);
  const uint64_t stored = offset < real ? std::min(n, real - offset) : 0;
  auto* to = static_cast<unsigned char*>(destination);
  if (stored > 0) {
    if (item->Kind == fkVram) {
      if (NTSTATUS s = store_.StoreRead(item->Data + offset, to, stored); s != STATUS_SUCCESS)
        return s;
    } else {
      std::memcpy(to, item->RamBlock() + offset, stored);
    }
  }
  std::memset(to + stored, 0, n - stored);
  return STATUS_SUCCESS;
}

NTSTATUS FileTree::FillGapBefore(tfileitem* item, uint64_t offset) {
  if (offset <= item->ZeroFrom) return STATUS_SUCCESS;
  // The gap must read as zeros once bytes past it are real.
  const uint64_t gap = offset - item->ZeroFrom;
  if (item->Kind == fkVram) {
    if (NTSTATUS s = store_.StoreFill(item->Data + item->ZeroFrom, gap); s != STATUS_SUCCESS)
      return s;
  } else {
    std::memset(item->RamBlock() + item->ZeroFrom, 0, gap);
  }
  item->ZeroFrom = offset;
  return STATUS_SUCCESS;
}

void FileTree::MarkWritten(tfileitem* item, uint64_t offset, uint64_t n) {
  if (offset <= item->ZeroFrom && offset + n > item->ZeroFrom) {
    item->ZeroFrom = offset + n >= static_cast<uint64_t>(item->Size) ? kAllReal : offset + n;
  }
}

NTSTATUS FileTree::WriteContent(tfileitem* item, uint64_t offset, const void* source, uint64_t n) {
  if (item->Superseded) return STATUS_IO_DEVICE_ERROR;
  if (n == 0) return STATUS_SUCCESS;
  if (!InsideFile(item, offset, n)) return STATUS_INVALID_PARAMETER;
  BeforeChange(item, offset, n);  // a failed write leaves its range changed too
  if (NTSTATUS s = FillGapBefore(item, offset); s != STATUS_SUCCESS) return s;
  if (item->Kind == fkVram) {
    // A failure leaves ZeroFrom alone: a range at or past it still reads as zeros.
    if (NTSTATUS s = store_.StoreWrite(source, item->Data + offset, n); s != STATUS_SUCCESS)
      return s;
  } else {
    std::memcpy(item->RamBlock() + offset, source, n);
  }
  MarkWritten(item, offset, n);
  return STATUS_SUCCESS;
}

NTSTATUS FileTree::ReadContentTo(const tfileitem* item, uint64_t offset, uint64_t n,
                                 ContentSink& sink) {
  if (item->Superseded) return STATUS_IO_DEVICE_ERROR;
  if (n == 0) return STATUS_SUCCESS;
  if (!InsideFile(item, offset, n)) return STATUS_INVALID_PARAMETER;
  const uint64_t real = RealBytes(item);
  const uint64_t stored = offset < real ? std::min(n, real - offset) : 0;
  bool kept = true;
  if (stored > 0 && item->Kind != fkVram) {
    kept = sink.Refer(item->RamBlock() + offset, stored);
  } else if (stored > 0 &&
             !store_.HostPieces(item->Data + offset, stored, [&](const uint8_t* at, uint64_t len) {
               kept = kept && sink.Refer(at, len);
             })) {
    void* room = sink.Room(stored);
    if (room == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (NTSTATUS s = store_.StoreRead(item->Data + offset, room, stored); s != STATUS_SUCCESS)
      return s;
    kept = sink.Refer(room, stored);
  }
  // Past ZeroFrom: one block of zeros, handed over as often as needed.
  static const unsigned char kZeros[64 << 10] = {};
  for (uint64_t left = n - stored; kept && left > 0;) {
    const uint64_t piece = std::min<uint64_t>(left, sizeof(kZeros));
    kept = sink.Refer(kZeros, piece);
    left -= piece;
  }
  return kept ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS FileTree::WriteContentFrom(tfileitem* item, uint64_t offset, ContentSource& source,
                                    uint64_t n) {
  if (item->Superseded) return STATUS_IO_DEVICE_ERROR;
  if (n == 0) return STATUS_SUCCESS;
  if (!InsideFile(item, offset, n)) return STATUS_INVALID_PARAMETER;
  BeforeChange(item, offset, n);  // a failed write leaves its range changed too
  if (NTSTATUS s = FillGapBefore(item, offset); s != STATUS_SUCCESS) return s;
  bool taken = true;
  if (item->Kind != fkVram) {
    taken = source.Take(item->RamBlock() + offset, n);
  } else if (!store_.HostPieces(item->Data + offset, n, [&](uint8_t* at, uint64_t len) {
               taken = taken && source.Take(at, len);
             })) {
    // Through host memory of our own, a bounded piece at a time; each
    // serving thread has its own, as writes to two files run at once.
    constexpr uint64_t kBounce = 1u << 20;
    thread_local std::vector<unsigned char> bounce;
    for (uint64_t done = 0; taken && done < n;) {
      const uint64_t piece = std::min(kBounce, n - done);
      if (bounce.size() < piece) bounce.resize(piece);
      taken = source.Take(bounce.data(), piece);
      if (!taken) break;
      if (NTSTATUS s = store_.StoreWrite(bounce.data(), item->Data + offset + done, piece);
          s != STATUS_SUCCESS)
        return s;
      done += piece;
    }
  }
  if (!taken) return STATUS_INSUFFICIENT_RESOURCES;
  MarkWritten(item, offset, n);
  return STATUS_SUCCESS;
}

void FileTree::MigrateOnClose(tfileitem* item) {
  if (item->Kind != fkRam || item->Size <= static_cast<int64_t>(SmallFileLimit)) return;
  // An unlinked file is gone with its last handle; copying it is wasted work.
  if (item->Unlinked) return;
  // No fitting extent or a failed transfer: it simply stays in host memory.
  MoveIntoStore(item, RoundToGranule(static_cast<uint64_t>(item->Size)));
}

void FileTree::ReleaseContent(tfileitem* item) {
  if (hold_ != nullptr && item->Kind != fkDirectory) hold_->KeepAll(*this, item);
  Touch(item, WriteStamps());
  switch (item->Kind) {
    case fkDirectory:
      DisposeChildren(item);
      break;
    case fkRam:
      DropHostBlock(item);
      item->Kind = fkEmpty;
      break;
    case fkVram:
      store_.ReleaseExtent(item->Data, item->Allocated);
      item->Kind = fkEmpty;
      break;
    default:
      break;
  }
  item->Data = 0;
  item->Size = 0;
  item->Allocated = 0;
  item->ZeroFrom = kAllReal;
}

void FileTree::FreeItemTree(tfileitem* item) {
  ReleaseContent(item);
  item->Name.clear();
  item->UpperName.clear();
  item->Children.clear();
  item->ChildIndex.clear();
}

}  // namespace orbelune
