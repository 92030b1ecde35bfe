// Writing an image: one walk to count, one to write the records, one to
// stream the content. The walks visit the same items in the same order
// because nothing changes the tree meanwhile.
#include <algorithm>
#include <limits>
#include <optional>

#include "image/background_io.h"
#include "image/crc32c.h"
#include "image/drive_image.h"
#include "image/held_blocks.h"
#include "image/image_format.h"
#include "image/image_saver.h"
#include "image/item_walk.h"

namespace orbelune {

namespace image {

// The record number and block index go into the checksum ahead of the content, so intact bytes
// read for another place fail in ReadSavedBlock. Walk numbers can shift between saves, which is
// why each BlockPlace keeps the number its block was written under.
uint32_t BlockChecksum(uint32_t record, uint64_t block, const void* bytes, size_t count) {
  unsigned char place[12];
  Put32(place, record);
  Put64(place + 4, block);
  return Crc32c(bytes, count, Crc32c(place, sizeof place));
}

}  // namespace image

namespace {

using namespace image;

}  // namespace

namespace image {

// Must agree byte for byte with what PutRecord lays down. The name counts two bytes a unit, the
// root's counts none, and with no places the blocks field is left out, header and all.
size_t RecordBytes(const tfileitem& item, bool root, size_t places) {
  return kRecordMinBytes + 2 * (root ? 0 : item.Name.size()) + kFieldHeaderBytes + kPosixBytes +
         (places > 0 ? kFieldHeaderBytes + kPlaceBytes * places : 0);
}

// The length has to come from RecordBytes for the same item, root and number of places, since the
// checksum is put at its last four bytes.
void PutRecord(unsigned char* r, size_t length, const tfileitem& item, uint32_t parent, bool root,
               const std::vector<BlockPlace>& places) {
  const std::u16string_view name = root ? std::u16string_view() : item.Name;
  Put32(r + kRecordLength, static_cast<uint32_t>(length));
  Put16(r + kRecordKind, item.Kind == fkDirectory ? kKindDirectory : kKindFile);
  Put16(r + kRecordNameUnits, static_cast<uint16_t>(name.size()));
  Put32(r + kRecordParent, parent);
  Put32(r + kRecordAttributes, item.Attributes);
  Put64(r + kRecordCreated, item.CreationTime);
  Put64(r + kRecordAccessed, item.LastAccessTime);
  Put64(r + kRecordWritten, item.LastWriteTime);
  Put64(r + kRecordSize, item.Kind == fkDirectory ? 0 : static_cast<uint64_t>(item.Size));
  for (size_t i = 0; i < name.size(); ++i) Put16(r + kRecordName + 2 * i, name[i]);
  // Fields follow the name directly: a name of 3 units puts the first one at kRecordName + 6. Each
  // has a 16-bit kind, 16 zero bits and a 32-bit payload length.
  unsigned char* field = r + kRecordName + 2 * name.size();
  Put16(field, kFieldPosix);
  Put16(field + 2, 0);
  Put32(field + 4, kPosixBytes);
  unsigned char* posix = field + kFieldHeaderBytes;
  Put32(posix + kPosixMode, item.Mode);
  Put32(posix + kPosixUid, item.Uid);
  Put32(posix + kPosixGid, item.Gid);
  Put32(posix + kPosixReserved, 0);
  Put64(posix + kPosixDevice, item.Device);
  Put64(posix + kPosixChangeTime, item.ChangeTime);
  if (!places.empty()) {
    unsigned char* blocks = posix + kPosixBytes;
    Put16(blocks, kFieldBlocks);
    Put16(blocks + 2, 0);
    Put32(blocks + 4, static_cast<uint32_t>(kPlaceBytes * places.size()));
    for (size_t i = 0; i < places.size(); ++i) {
      Put64(blocks + kFieldHeaderBytes + kPlaceBytes * i, places[i].offset);
      Put32(blocks + kFieldHeaderBytes + kPlaceBytes * i + 8, places[i].record);
    }
  }
  // Covers everything before it, so it has to be put last.
  Put32(r + length - 4, Crc32c(r, length - 4));
}

}  // namespace image

namespace {

const std::vector<BlockPlace> kNoPlaces;

size_t RecordBytes(const tfileitem& item, bool root) {
  return image::RecordBytes(item, root, 0);
}

}  // namespace

// Leaves the commit to the caller, who gets the output in *out. With holdLock the tree stays
// locked to the end; otherwise only until the blocks are held. layout->blockBytes turns nonzero
// only on success, which is how SaveWhole tells a failed commit from a failed write.
bool WriteImage(FileTree& tree, std::shared_mutex& treeLock, bool holdLock, DurableFiles& files,
                const std::string& path, std::unique_ptr<DurableOutput>* out, ImageSummary* summary,
                std::string* error, ImageLayout* layout, ProgressOutput* progress, bool* overrun) {
  ImageSummary counts;
  uint64_t recordBytes = 0;
  uint64_t contentSpan = 0;
  uint32_t headerChecksum = 0;
  std::vector<unsigned char> front;  // the header and the records
  std::vector<HeldBlock> blocks;
  SaveHold hold(kMaxKeptBytes);
  std::unique_lock<std::shared_mutex> lock(treeLock);
  // Content lies after all the records, so their total length is needed before any block's offset
  // can be known.
  WalkItems(tree.RootItem, [&](const tfileitem& item, uint32_t, uint32_t) {
    ++counts.items;
    recordBytes += RecordBytes(item, &item == &tree.RootItem);
    if (item.Kind != fkDirectory) {
      ++counts.files;
      counts.contentBytes += static_cast<uint64_t>(item.Size);
      contentSpan += ContentSpan(static_cast<uint64_t>(item.Size), kBlockBytes);
    }
    return true;
  });
  if (counts.items > std::numeric_limits<uint32_t>::max()) {
    *error = "the drive holds more items than an image can number";
    return false;
  }

  front.resize(static_cast<size_t>(kHeaderBytes + recordBytes));
  unsigned char* header = front.data();
  std::copy(std::begin(kMark), std::end(kMark), header);
  Put32(header + kHeaderVersion, kVersion);
  Put32(header + kHeaderLength, kHeaderBytes);
  Put32(header + kHeaderBlockBytes, kBlockBytes);
  Put64(header + kHeaderItems, counts.items);
  Put64(header + kHeaderRecordBytes, recordBytes);
  Put64(header + kHeaderContentBytes, counts.contentBytes);
  Put64(header + kHeaderSavedAt, tree.Os().SystemTimeAsFileTime());
  headerChecksum = Crc32c(header, kHeaderChecksum);
  Put32(header + kHeaderChecksum, headerChecksum);

  // The records, and every content block held to be copied out after them.
  if (layout != nullptr) {
    *layout = ImageLayout{};
    // Indexed by record number; serials and sizes are pushed in the same walk order, so one index
    // means one item in all three, as Remember expects.
    layout->places.resize(static_cast<size_t>(counts.items));
  }
  size_t recordAt = kHeaderBytes;
  uint64_t at = kHeaderBytes + recordBytes;
  WalkItems(tree.RootItem, [&](const tfileitem& item, uint32_t number, uint32_t parent) {
    const bool root = &item == &tree.RootItem;
    const size_t length = RecordBytes(item, root);
    PutRecord(front.data() + recordAt, length, item, parent, root, kNoPlaces);
    recordAt += length;
    const uint64_t size = item.Kind == fkDirectory ? 0 : static_cast<uint64_t>(item.Size);
    if (layout != nullptr) {
      layout->serials.push_back(item.Serial);
      layout->sizes.push_back(size);
    }
    for (uint64_t offset = 0, index = 0; offset < size; offset += kBlockBytes, ++index) {
      const uint64_t n = std::min<uint64_t>(kBlockBytes, size - offset);
      hold.Hold(&item, offset, n);
      blocks.push_back({number, index});
      if (layout != nullptr) layout->places[number].push_back({at, number});
      // Each block is followed by its 4-byte checksum: a file of kBlockBytes + 10 bytes takes two
      // blocks and moves this on by kBlockBytes + 18.
      at += n + 4;
    }
    return true;
  });
  TakenChanges taken;
  // Taken under the same lock as the records were made, so a later change marks its block afresh
  // for the next save. Without a layout the marks stay in the items.
  if (layout != nullptr) taken = TakeChanges(tree.RootItem);
  // However the writing fails, the marks go back (under the lock exclusive).
  struct GiveBack {
    FileTree& tree;
    std::unique_lock<std::shared_mutex>& lock;
    TakenChanges& taken;
    bool done = false;
    ~GiveBack() {
      if (done || taken.empty()) return;
      // With holdLock the lock is still owned here, and locking it again would throw.
      if (!lock.owns_lock()) lock.lock();
      GiveBackChanges(tree.RootItem, taken);
    }
  } giveBack{tree, lock, taken};
  std::optional<TreeHold> holding;  // declared after the lock: lets go of the hold first
  if (!holdLock) {
    // The hold must be in place before the lock is let go, or a change in between could reach a
    // named block before its old bytes were kept.
    holding.emplace(tree, treeLock, hold);
    lock.unlock();
  }

  // Everything goes through pieces that a worker writes while the next one
  // is filled.
  *out = files.Replace(path, error);
  if (*out == nullptr) return false;
  WriteBehind writer(**out);
  WriteBytes(writer, front);
  // Swapping frees the memory before the content is written; clear() would keep the capacity.
  std::vector<unsigned char>().swap(front);
  std::optional<Progress> shown;
  if (progress != nullptr) shown.emplace(*progress, "saving", counts.contentBytes);
  if (!WriteHeldBlocks(tree, holdLock ? nullptr : &treeLock, hold, blocks, writer,
                       shown ? &*shown : nullptr, nullptr, error)) {
    // Set only when this step fails; after any other outcome the caller's value stands.
    if (overrun != nullptr) *overrun = hold.Overrun();
    return false;
  }

  unsigned char* end = writer.Reserve(kEndBytes);
  std::copy(std::begin(kEndMark), std::end(kEndMark), end);
  Put32(end + 8, headerChecksum);
  Put32(end + 12, Crc32c(end, 12));
  writer.Advance(kEndBytes);
  if (!writer.Finish(error)) return false;
  // From here the marks stay out even if the caller's commit fails, so SaveWhole then forgets the
  // layout and the next save is whole.
  giveBack.done = true;

  counts.imageBytes = kHeaderBytes + recordBytes + contentSpan + kEndBytes;
  counts.writtenBytes = counts.imageBytes;
  if (layout != nullptr) {
    layout->blockBytes = kBlockBytes;
    layout->baseChecksum = headerChecksum;
    // Equal because no segment follows yet; Save takes their difference as the bytes of segments
    // so far.
    layout->baseBytes = layout->committedBytes = counts.imageBytes;
  }
  if (summary != nullptr) *summary = counts;
  return true;
}

}  // namespace orbelune
