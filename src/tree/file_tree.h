// The in-memory file tree: tfileitem records under RootItem, the path lookup,
// and the rules that keep each file's bytes empty, in a host block or in one
// store extent.
//
// Threads: while mounted the tree is changed by callbacks holding the
// volume's lock exclusive (and, after a device loss, by the main thread's
// reload of lost files: handle references, TakeContent, Supersede, a record
// of its own filled meanwhile, under the same lock exclusive), and read by
// callbacks holding it shared, several at once. Two kinds of change run
// under the shared lock: access, write and change times (atomic: Touch,
// NoteRead, AccessTimeOf, WriteTimeOf, ChangeTimeOf), and a write inside a
// file's bytes that moves no storage, which holds that file's ContentLock
// exclusive; a read of a file's bytes holds it shared until its bytes have
// gone out. So an item's bytes, ZeroFrom and UnsavedBlocks are changed only
// under the volume lock exclusive, or shared with the item's ContentLock
// exclusive; Size, storage and names only under the volume lock exclusive.
// The store's cache state is under the store's own lock. The main thread
// frees the tree only while unmounted, and reads it while mounted only
// under the volume's lock (drive images, the count of open items).
// CoarseNow, the status line's clock, is written by the main thread at any
// time; the host-block totals are written by the callbacks and read by the
// main thread for the status: all atomic. FreeBytes is safe on any thread;
// read without the volume lock while a file's storage moves, it may be off
// by that file's space for a moment (a holder of the lock, under which alone
// both change, always sees it exact). The lock order is in
// docs/architecture.md ("Locks").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/driver_abi.h"
#include "core/ntstatus.h"
#include "core/os_services.h"
#include "core/posix_abi.h"
#include "core/text.h"  // names are compared by UpperAscii
#include "store/vram_store.h"
#include "tree/read_only_rule.h"
#include "tree/save_hold.h"

namespace orbelune {

inline constexpr uint32_t fkDirectory = 1;
inline constexpr uint32_t fkEmpty = 2;
inline constexpr uint32_t fkRam = 3;
inline constexpr uint32_t fkVram = 4;

inline constexpr uint64_t SmallFileLimit = 8192;
// ZeroFrom of a file whose every byte up to Size is real.
inline constexpr uint64_t kAllReal = UINT64_MAX;
inline constexpr uint64_t kStoreGranule = 4096;
// The pieces in which a save finds a file's changed bytes (tfileitem's
// UnsavedBlocks); a drive image's content blocks have this size too.
inline constexpr uint64_t kChangeBlockBytes = 1u << 20;

struct tfileitem;

// Where FileTree::ReadContentTo hands a range's bytes: Refer passes a piece
// by an address that stays good until the caller of ReadContentTo lets go of
// the tree; Room lends memory of the sink's for bytes with no address of
// their own. False or null: the sink gives up.
class ContentSink {
 public:
  virtual bool Refer(const void* bytes, uint64_t n) = 0;
  virtual void* Room(uint64_t n) = 0;

 protected:
  ~ContentSink() = default;
};

// Where FileTree::WriteContentFrom takes a write's bytes: the next n of them,
// copied to `to`. False: they cannot be had.
class ContentSource {
 public:
  virtual bool Take(void* to, uint64_t n) = 0;

 protected:
  ~ContentSource() = default;
};

// A fresh serial number for an item record; safe from any thread.
uint64_t NextItemSerial();

// A directory's index entry for one child.
struct ChildSlot {
  tfileitem* item;
  // Its place in Children when it came in. Removals shift only the children
  // behind them towards the front and additions go to the end, so its place
  // now is at or before this one: a removal need not search the whole array.
  size_t appendedAt;
};

struct tfileitem {
  tfileitem* Parent = nullptr;
  uint64_t CreationTime = 0;  // FILETIME values
  // The times requests under the shared volume lock move (reads, writes
  // inside a file), so those requests reach them only through AccessTimeOf,
  // WriteTimeOf, ChangeTimeOf and FileTree::Touch and NoteRead (atomic);
  // under the exclusive lock they are plain fields.
  alignas(8) uint64_t LastAccessTime = 0;
  alignas(8) uint64_t LastWriteTime = 0;
  uint64_t Data = 0;  // fkRam: host block address; fkVram: store offset
  int64_t Size = 0;
  uint64_t Allocated = 0;
  // Bytes from here up to Size were never written since they became part of
  // the file: they read as zeros whatever the storage holds, so that growth
  // of any size costs nothing. kAllReal, or below Size.
  uint64_t ZeroFrom = kAllReal;
  std::vector<tfileitem*> Children;  // in the order they came in, for listings
  // The same children by UpperName, so that a lookup costs the same in any
  // directory. Each key views its child's own UpperName: Children, the index
  // and a child's UpperName change only through the FileTree child functions.
  std::unordered_map<std::u16string_view, ChildSlot> ChildIndex;
  std::u16string Name;
  std::u16string UpperName;
  uint32_t Kind = fkEmpty;
  uint32_t Attributes = 0;

  // What only POSIX systems see (core/posix_abi.h). Mode holds type and
  // permission bits once someone set it (0 until then: the defaults of the
  // Kind, see PosixModeOf); symbolic links keep their target as content.
  // An owner never given is kPosixNoOwner. ChangeTime is a FILETIME, 0 when
  // the item came from where none was kept (then LastWriteTime stands in).
  uint32_t Mode = 0;
  uint32_t Uid = kPosixNoOwner;
  uint32_t Gid = kPosixNoOwner;
  uint64_t Device = 0;
  alignas(8) uint64_t ChangeTime = 0;
  // Unique among the items of the process while the record lives.
  uint64_t Serial = NextItemSerial();

  // Open handles whose Context names this record, and whether it has left the
  // tree. A record leaves memory only when both say it may: no handle ever
  // reaches a freed item.
  uint32_t OpenHandles = 0;
  bool Unlinked = false;
  // A newer record took this one's place after its bytes were lost and
  // reloaded as they were at an earlier save (FileTree::Supersede): its
  // handles would go on from bytes that silently went back in time, so its
  // content answers STATUS_IO_DEVICE_ERROR until they are all closed.
  bool Superseded = false;

  // Bit i: block i (kChangeBlockBytes long) of the content changed since the
  // drive was last saved, so a save writes only those blocks. Set by the
  // content writes and SetSize, read and cleared by a save; as the item's
  // bytes are (see Threads above).
  std::vector<bool> UnsavedBlocks;

  unsigned char* RamBlock() const { return reinterpret_cast<unsigned char*>(Data); }
};

struct LookupResult {
  NTSTATUS status = STATUS_SUCCESS;
  tfileitem* item = nullptr;
  // Points into the looked-up path; empty for the root and the empty path.
  std::u16string_view remainder;
  bool hasRemainder = false;
};

// n rounded up to the store granule. Callers keep n at or below INT64_MAX, so
// the sum cannot wrap.
inline constexpr uint64_t RoundToGranule(uint64_t n) {
  return (n + kStoreGranule - 1) & ~(kStoreGranule - 1);
}

// The drive space that storage of n bytes takes, in host memory or in the
// store alike: whole granules, so that a file moving between the two never
// needs more room than it already has.
inline constexpr uint64_t DriveSpaceOf(uint64_t n) {
  return RoundToGranule(n);
}

// The mode an item shows: its own, or for one that never had one the
// defaults of its Kind (0755 directories, 0644 files, without write bits
// while the read-only attribute is set).
uint32_t PosixModeOf(const tfileitem& item);
// A time field read atomically: safe while requests under the shared
// volume lock move it (FileTree::Touch, NoteRead).
inline uint64_t LoadTime(const uint64_t& time) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(time)).load(std::memory_order_relaxed);
}
inline uint64_t AccessTimeOf(const tfileitem& item) {
  return LoadTime(item.LastAccessTime);
}
inline uint64_t WriteTimeOf(const tfileitem& item) {
  return LoadTime(item.LastWriteTime);
}
// ChangeTime, or LastWriteTime for an item that has none.
inline uint64_t ChangeTimeOf(const tfileitem& item) {
  const uint64_t change = LoadTime(item.ChangeTime);
  return change != 0 ? change : WriteTimeOf(item);
}

// The times a change moves (FileTree::Touch).
inline constexpr uint32_t kTouchAccess = 1;
inline constexpr uint32_t kTouchWrite = 2;
inline constexpr uint32_t kTouchChange = 4;

// When an item's access time moves.
enum class AccessTimeRule : uint32_t {
  kEveryAccess,  // at every read and every write, as Windows counts accesses
  kStrict,       // at every read
  kRelative,     // at a read, when it is not after the last change or a day old (relatime)
  kOff,          // never
};
// Whether a read at `now` moves the item's access time under the rule.
bool AccessTimeDue(AccessTimeRule rule, const tfileitem& item, uint64_t now);

class FileTree {
 public:
  // Builds the root at once. The store must outlive the tree: the destructor
  // frees whatever is left, detached records included, into it.
  FileTree(VramStore& store, OsServices& os);
  ~FileTree();
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  void BuildRoot();
  LookupResult LookupPath(std::u16string_view upperPath);
  // The item a callback works on: the handle's (its Context), unlinked or
  // not, or for a handle without one the item FileName names; null when
  // there is none. Nothing is bound or acquired.
  tfileitem* HandleItem(const WCHAR* FileName, const DOKAN_FILE_INFO* info);

  // Stores Windows attributes, keeps the write bits of the item's mode in
  // step (tree/read_only_rule.h) and stamps the change time.
  void SetAttributes(tfileitem* item, uint32_t attributes);
  // Gives the item the permission bits of `mode`, its type kept for its
  // whole life, with the read-only attribute in step; stamps nothing (a
  // change of several POSIX attributes stamps once).
  static void SetPermissions(tfileitem* item, uint32_t mode);

  // The changes of a directory's children, each keeping Children and
  // ChildIndex in step. No other name may be in dir under the item's
  // UpperName, and a name never holds a separator.
  //
  // AppendChild adds the item at the end and sets Parent; when it throws,
  // nothing changed. RemoveChild deletes the element that is the item itself
  // (identity), keeps the order of the others and leaves Parent alone.
  // MoveChild gives a linked item its new names, swapped with the strings
  // passed in, and moves it to the end of dir unless dir is its directory
  // already; it cannot throw once ReserveChild(dir) has made room, so a
  // rename can do everything that may fail before its first change.
  static void AppendChild(tfileitem* dir, tfileitem* item);
  static bool RemoveChild(tfileitem* dir, tfileitem* item);
  static void ReserveChild(tfileitem* dir);
  static void MoveChild(tfileitem* item, tfileitem* dir, std::u16string& name,
                        std::u16string& upperName);

  // A new item of `kind` with these names and attributes at the end of dir,
  // its times all now; dir is stamped as written. Throws only before any
  // change.
  tfileitem* AddItem(tfileitem* dir, std::u16string_view name, std::u16string_view upperName,
                     uint32_t kind, uint32_t attributes);
  // A rename's changes, once everything that may fail has been checked:
  // `replaced` (a file, or null) leaves the namespace, the item takes its new
  // names (swapped with the strings passed in) and moves into dir, and both
  // directories and the item are stamped. Throws only before the first
  // change, when dir cannot make room.
  void MoveItem(tfileitem* item, tfileitem* dir, tfileitem* replaced, std::u16string& name,
                std::u16string& upperName);

  // Handle lifetime. The adapter acquires when it binds an item to a handle's
  // Context and releases at the handle's CloseFile. UnlinkItem takes an item
  // out of the namespace (delete at Cleanup, replace by a rename); its record
  // and storage stay for the handles that still hold it and are freed with
  // the last one. In a freed subtree, records still held by handles are
  // detached the same way instead of freed.
  void AcquireHandle(tfileitem* item);
  void ReleaseHandle(tfileitem* item);
  void UnlinkItem(tfileitem* item);
  // Gives back every handle reference at once, for a mount that has ended:
  // the driver library sends no CloseFile for handles still open when its
  // instance is closed. Records out of the namespace are freed with their
  // storage. Main thread, once the library has returned from the unmount
  // (a client that closed its handles itself leaves nothing to give back).
  void ReleaseEveryHandle();
  // The items with at least one open handle, in the namespace or out of it.
  size_t OpenItemCount() const;

  // Reloading a file whose bytes were lost, from `from`, a record outside
  // the tree holding the bytes to give. TakeContent moves them into the
  // item itself, for handles that may go on, and gives back the item's old
  // content; `from` is left empty, for the caller to delete. Supersede makes
  // `from` the file instead: it takes the item's place in the namespace
  // (names, times, attributes, owner, serial) and the item leaves it,
  // Superseded, its old content kept until its handles close.
  void TakeContent(tfileitem* item, tfileitem* from);
  void Supersede(tfileitem* item, tfileitem* from);

  // STATUS_SUCCESS, STATUS_DISK_FULL (no extent, more than FreeBytes, or n
  // beyond INT64_MAX), STATUS_INSUFFICIENT_RESOURCES (no host memory) or
  // STATUS_IO_DEVICE_ERROR (a store transfer failed, or the item is
  // Superseded, as for every content call below); on every failure the
  // item, its bytes and the free extent list are as they were.
  NTSTATUS ResizeContent(tfileitem* item, uint64_t n, uint64_t limit);
  // Nothing is buffered, so a flush only says whether the item's bytes still
  // stand for its handles: STATUS_IO_DEVICE_ERROR once it is Superseded.
  static NTSTATUS FlushContent(const tfileitem* item) {
    return item->Superseded ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
  }
  // The file's bytes, the one way to reach them (callbacks and drive images
  // alike). Reads give zeros from ZeroFrom on. A write past ZeroFrom first
  // makes the bytes in between real zeros (on the device for store files).
  // STATUS_INVALID_PARAMETER for a range past Size or in a directory (no bytes
  // is no range);
  // STATUS_IO_DEVICE_ERROR when a store transfer failed, and a failed write
  // leaves its own range undefined and everything else as it was.
  NTSTATUS ReadContent(const tfileitem* item, uint64_t offset, void* destination, uint64_t n);
  NTSTATUS WriteContent(tfileitem* item, uint64_t offset, const void* source, uint64_t n);
  // The same with the bytes handed to a sink or taken from a source, by the
  // stored bytes' own addresses where the store has them, so the caller's
  // own copy is the only one. STATUS_INSUFFICIENT_RESOURCES when the sink or
  // source gives up; a write then leaves its range as a failed one does.
  NTSTATUS ReadContentTo(const tfileitem* item, uint64_t offset, uint64_t n, ContentSink& sink);
  NTSTATUS WriteContentFrom(tfileitem* item, uint64_t offset, ContentSource& source, uint64_t n);
  // Size := n. Growth (its storage made ready by ResizeContent) adds bytes
  // that read as zeros; nothing is written. A shrink goes through
  // ResizeContent, which keeps what a running save holds; SetSize alone
  // shrinks only over bytes the same request added.
  static void SetSize(tfileitem* item, uint64_t n);
  // Marks the blocks that bytes [offset, offset + n) touch as unsaved.
  static void NoteChange(tfileitem* item, uint64_t offset, uint64_t n);
  // While a save copies out the blocks it holds, content changes keep a copy
  // of those blocks first (tree/save_hold.h). Set and cleared (null) with
  // the volume's lock exclusive, by the saving thread.
  void SetSaveHold(SaveHold* hold) { hold_ = hold; }
  // The bytes worth keeping when a file's content moves: those below Size
  // and ZeroFrom.
  static uint64_t RealBytes(const tfileitem* item);

  // The defragmenter's move: copies a store file's Size bytes to `to` and
  // points the file there. The caller accounts for the extents it leaves and
  // enters (VramStore::SettleCompaction). A failed copy changes nothing.
  NTSTATUS SlideStoreContent(tfileitem* item, uint64_t to);

  // An unlinked item stays where it is: its bytes die with its last handle.
  // No extent or a failed transfer also leaves the file in host memory.
  void MigrateOnClose(tfileitem* item);
  void ReleaseContent(tfileitem* item);
  void FreeItemTree(tfileitem* item);

  // The lock of an item's bytes for requests under the shared volume lock:
  // a write inside the file holds it exclusive, a read of its bytes shared
  // (see Threads above). Items share kContentLocks locks by serial, so two
  // files may now and then wait for each other; the record of a superseded
  // file shares its successor's serial, and so its lock.
  std::shared_mutex& ContentLock(const tfileitem* item) {
    return contentLocks_[item->Serial % kContentLocks];
  }

  VramStore& Store() { return store_; }
  const VramStore& Store() const { return store_; }
  OsServices& Os() { return os_; }

  // The time a request stamps on items: the system clock read now (1 ms or
  // finer), once per request. Build tools and backups compare these times,
  // so a stamp taken from the status line's clock would be too coarse.
  uint64_t Now() { return os_.SystemTimeAsFileTime(); }
  // Moves the given times of an item to one reading of that clock, so the
  // times a change moves are equal.
  static void Touch(tfileitem* item, uint32_t times, uint64_t now);
  void Touch(tfileitem* item, uint32_t times) { Touch(item, times, Now()); }
  // A read of the item's bytes or target: moves its access time as
  // AccessTimes says.
  void NoteRead(tfileitem* item);
  // The times a write to an item's bytes or entries moves: write and change
  // time, and the access time too under kEveryAccess.
  uint32_t WriteStamps() const;

  // Records out of the namespace but still held by handles (unlinked items
  // and detached descendants); freed with their last handle or with the tree.
  const std::unordered_set<tfileitem*>& Detached() const { return detached_; }

  // The bytes of every host block files hold now (Allocated summed over the
  // fkRam items, detached ones included), for the status report.
  uint64_t HostBlockBytes() const { return hostBlockBytes_.load(std::memory_order_relaxed); }
  // The drive space those host blocks take (DriveSpaceOf each).
  uint64_t HostBlockSpace() const { return hostBlockSpace_.load(std::memory_order_relaxed); }
  // What the volume has free: the store's free extents less the space host
  // blocks take. Host blocks and extents share the store's capacity, and no
  // growth of either may take more than this, so the drive's size bounds
  // host memory as well.
  uint64_t FreeBytes() const;

  tfileitem RootItem;
  // When reads move access times: as the program was asked (set by the main
  // thread before mounting), unless the mount's own options say otherwise
  // (read-only, noatime, strictatime; told by the mount, under the volume
  // lock exclusive, read by reads holding it shared).
  AccessTimeRule AccessTimes = AccessTimeRule::kEveryAccess;
  std::optional<AccessTimeRule> MountAccessTimes;
  // The time of the last status refresh, the status line's own clock (main
  // thread writes). Items are stamped with Now(), never with this.
  std::atomic<uint64_t> CoarseNow{0};

 private:
  // Before a write at offset: the bytes from ZeroFrom up to it become real
  // zeros. After it: ZeroFrom moves past what it wrote.
  NTSTATUS FillGapBefore(tfileitem* item, uint64_t offset);
  static void MarkWritten(tfileitem* item, uint64_t offset, uint64_t n);
  // Before bytes [offset, offset + n) of the item change: a running save
  // keeps the blocks it holds there, and the blocks are marked unsaved.
  void BeforeChange(tfileitem* item, uint64_t offset, uint64_t n) {
    if (hold_ != nullptr) hold_->Keep(*this, item, offset, n);
    NoteChange(item, offset, n);
  }
  NTSTATUS GrowContent(tfileitem* item, uint64_t n, uint64_t limit);
  NTSTATUS MoveIntoStore(tfileitem* item, uint64_t rounded);
  // Whether the item's storage may grow to `allocated` bytes, a host block
  // or an extent, within FreeBytes.
  bool HasRoomFor(const tfileitem* item, uint64_t allocated) const;
  // The item's host block resized to exactly n bytes (false, nothing changed,
  // when refused), or given back; both keep the host-block totals in step.
  bool ResizeHostBlock(tfileitem* item, uint64_t n);
  void DropHostBlock(tfileitem* item);
  void ShrinkContent(tfileitem* item, uint64_t n);
  void DisposeChildren(tfileitem* dir);
  void Detach(tfileitem* item);
  void Destroy(tfileitem* item);
  // Frees every detached record, whatever its handle count.
  void DestroyDetached();

  VramStore& store_;
  OsServices& os_;
  std::unordered_set<tfileitem*> detached_;
  SaveHold* hold_ = nullptr;
  static constexpr size_t kContentLocks = 64;
  std::shared_mutex contentLocks_[kContentLocks];
  std::atomic<uint64_t> hostBlockBytes_{0};
  std::atomic<uint64_t> hostBlockSpace_{0};
};

}  // namespace orbelune
