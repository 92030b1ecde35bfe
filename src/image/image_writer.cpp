// Writing an image: one walk to count, one to write the records, one to
// stream the content. The walks visit the same items in the same order
// because nothing changes the tree meanwhile.
#include <algorithm>
#include <limits>
#include <vector>

#include "image/crc32c.h"
#include "image/drive_image.h"
#include "image/image_format.h"
#include "image/item_walk.h"

namespace orbelune {

namespace image {

uint32_t BlockChecksum(uint32_t record, uint64_t block, const void* bytes, size_t count) {
  unsigned char place[12];
  Put32(place, record);
  Put64(place + 4, block);
  return Crc32c(bytes, count, Crc32c(place, sizeof place));
}

}  // namespace image

namespace {

using namespace image;

size_t RecordBytes(const tfileitem& item, bool root) {
  return kRecordMinBytes + 2 * (root ? 0 : item.Name.size());
}

// Records are small: they gather here and go out in large writes.
class RecordBuffer {
 public:
  RecordBuffer(DurableOutput& out, std::string* error) : out_(out), error_(error) {
    bytes_.reserve(kFlushAt + kRecordMaxBytes);
  }

  bool Add(const tfileitem& item, uint32_t parent, bool root) {
    const size_t at = bytes_.size();
    const size_t length = RecordBytes(item, root);
    bytes_.resize(at + length);
    unsigned char* r = bytes_.data() + at;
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
    Put32(r + length - 4, Crc32c(r, length - 4));
    return bytes_.size() < kFlushAt || Flush();
  }

  bool Flush() {
    if (bytes_.empty()) return true;
    const bool ok = out_.Write(bytes_.data(), bytes_.size(), error_);
    bytes_.clear();
    return ok;
  }

 private:
  static constexpr size_t kFlushAt = 256 * 1024;
  DurableOutput& out_;
  std::string* error_;
  std::vector<unsigned char> bytes_;
};

}  // namespace

bool WriteImage(FileTree& tree, DurableOutput& out, ImageSummary* summary, std::string* error) {
  ImageSummary counts;
  uint64_t recordBytes = 0;
  uint64_t contentSpan = 0;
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

  unsigned char header[kHeaderBytes] = {};
  std::copy(std::begin(kMark), std::end(kMark), header);
  Put32(header + kHeaderVersion, kVersion);
  Put32(header + kHeaderLength, kHeaderBytes);
  Put32(header + kHeaderBlockBytes, kBlockBytes);
  Put64(header + kHeaderItems, counts.items);
  Put64(header + kHeaderRecordBytes, recordBytes);
  Put64(header + kHeaderContentBytes, counts.contentBytes);
  Put64(header + kHeaderSavedAt, tree.Os().SystemTimeAsFileTime());
  const uint32_t headerChecksum = Crc32c(header, kHeaderChecksum);
  Put32(header + kHeaderChecksum, headerChecksum);
  if (!out.Write(header, sizeof header, error)) return false;

  RecordBuffer records(out, error);
  bool ok = WalkItems(tree.RootItem, [&](const tfileitem& item, uint32_t, uint32_t parent) {
    return records.Add(item, parent, &item == &tree.RootItem);
  });
  if (!ok || !records.Flush()) return false;

  // One block and its checksum at a time: the only buffer the bytes pass.
  std::vector<unsigned char> block(kBlockBytes + 4);
  ok = WalkItems(tree.RootItem, [&](const tfileitem& item, uint32_t number, uint32_t) {
    if (item.Kind == fkDirectory) return true;
    const uint64_t size = static_cast<uint64_t>(item.Size);
    for (uint64_t offset = 0, index = 0; offset < size; offset += kBlockBytes, ++index) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, size - offset));
      if (tree.ReadContent(&item, offset, block.data(), n) != STATUS_SUCCESS) {
        *error = "the graphics device failed to give back the bytes of a file";
        return false;
      }
      Put32(block.data() + n, BlockChecksum(number, index, block.data(), n));
      if (!out.Write(block.data(), n + 4, error)) return false;
    }
    return true;
  });
  if (!ok) return false;

  unsigned char end[kEndBytes];
  std::copy(std::begin(kEndMark), std::end(kEndMark), end);
  Put32(end + 8, headerChecksum);
  Put32(end + 12, Crc32c(end, 12));
  if (!out.Write(end, sizeof end, error)) return false;

  counts.imageBytes = kHeaderBytes + recordBytes + contentSpan + kEndBytes;
  if (summary != nullptr) *summary = counts;
  return true;
}

}  // namespace orbelune
