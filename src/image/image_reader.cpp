// Reading an image in one pass, in two steps. The first needs no device: the
// header, then every record (the items are built as they come, without
// content), then the checks that need all of them (the file's length, room
// under a known capacity). The second runs once the store exists: room in
// it, then the content, block by block with its checksums. Any fault empties
// the tree again.
//
// When bytes follow the base's end mark, they are segments: the first step
// then stops streaming, finds the last committed segment (each checked
// whole, up to the first that is not), and builds the tree again from its
// records, whose blocks it reads where they say they lie.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/background_io.h"
#include "image/crc32c.h"
#include "image/drive_image.h"
#include "image/image_format.h"

namespace orbelune {

using namespace image;

namespace {

// A record's POSIX field; a version-1 record has none, and its item keeps
// the defaults of one made through the Windows side.
struct PosixFields {
  bool present = false;
  uint32_t mode = 0;
  uint32_t uid = kPosixNoOwner;
  uint32_t gid = kPosixNoOwner;
  uint64_t device = 0;
  uint64_t changeTime = 0;
};

struct FileRecord {
  uint32_t number;
  tfileitem* item;
  uint64_t size;
  std::vector<BlockPlace> places;  // from a segment's record; else filled in by Plan
};

}  // namespace

class ImageLoader::Loader {
 public:
  Loader(DurableInput& in, FileTree& tree)
      : in_(in), stream_(std::make_unique<ReadAhead>(in)), tree_(tree) {}

  ProgressOutput* progress = nullptr;  // where ReadContent shows the bytes read

  bool Plan(uint64_t capacity, std::string* error) {
    return ReadHeader(error) && ReadRecords(error) && CheckLength(error) && FindSegments(error) &&
           (capacity == 0 || CheckRoom(capacity, error));
  }

  bool Fill(ImageSummary* summary, ImageLayout* layout, std::string* error) {
    // Once streaming stopped, FindSegments has read the end mark already.
    if (!CheckRoom(tree_.FreeBytes(), error) || !ReadContent(error) ||
        (stream_ != nullptr && !ReadEnd(error)))
      return false;
    if (summary != nullptr) {
      *summary = {itemCount_, files_.size(), contentBytes_, in_.Size()};
    }
    layout_.places.assign(items_.size(), {});
    layout_.sizes.assign(items_.size(), 0);
    for (const tfileitem* item : items_) layout_.serials.push_back(item->Serial);
    for (FileRecord& file : files_) {
      layout_.places[file.number] = std::move(file.places);
      layout_.sizes[file.number] = file.size;
    }
    *layout = std::move(layout_);
    return true;
  }

 private:
  static bool Fail(const std::string& where, const std::string& what, std::string* error) {
    *error = where + ": " + what;
    return false;
  }
  std::string Record(uint64_t number) const {
    return segmentName_ + "record " + std::to_string(number);
  }

  // The next count bytes: streamed, or once streaming has stopped read at
  // the cursor. False at a read error (*error) or the end (*error empty).
  bool Take(void* to, size_t count, std::string* error) {
    if (stream_ != nullptr) return stream_->ReadExact(to, count, error);
    if (count > in_.Size() - cursor_ || cursor_ > in_.Size()) return false;
    if (!in_.ReadAt(cursor_, to, count, error)) return false;
    cursor_ += count;
    return true;
  }
  uint64_t Position() const { return stream_ != nullptr ? stream_->Position() : cursor_; }
  // From here on every read names its offset.
  void StopStreaming() {
    if (stream_ == nullptr) return;
    cursor_ = stream_->Position();
    stream_.reset();
  }

  // A read that came up short: a read error, or the file ended.
  static bool Short(const std::string& where, const std::string& readError, std::string* error) {
    return Fail(where, readError.empty() ? "the file ends inside it (truncated)" : readError,
                error);
  }

  bool ReadHeader(std::string* error) {
    unsigned char h[kHeaderBytes];
    const uint64_t size = in_.Size();
    if (size == 0) return Fail("header", "the file is empty, not a drive image", error);
    const size_t first = static_cast<size_t>(std::min<uint64_t>(size, kHeaderBytes));
    std::string readError;
    if (!Take(h, first, &readError)) return Short("header", readError, error);
    if (first < sizeof kMark || !std::equal(std::begin(kMark), std::end(kMark), h))
      return Fail("header", "not a drive image (it does not begin with an image's mark)", error);
    if (first < kHeaderBytes) return Fail("header", "the file ends inside it (truncated)", error);
    if (Get32(h + kHeaderChecksum) != Crc32c(h, kHeaderChecksum))
      return Fail("header", "damaged (its checksum does not match)", error);
    const uint32_t version = Get32(h + kHeaderVersion);
    if (version == 0 || version > kVersion) {
      return Fail("header",
                  "version " + std::to_string(version) + " is not one this program reads (1 to " +
                      std::to_string(kVersion) + ")",
                  error);
    }
    if (Get32(h + kHeaderLength) != kHeaderBytes)
      return Fail("header", "its length is not that of its version", error);
    blockBytes_ = Get32(h + kHeaderBlockBytes);
    if (blockBytes_ < kMinBlockBytes || blockBytes_ > kMaxBlockBytes ||
        blockBytes_ % kMinBlockBytes != 0) {
      return Fail("header", "block size " + std::to_string(blockBytes_) + " is not allowed", error);
    }
    if (Get32(h + kHeaderFlags) != 0) return Fail("header", "it asks for unknown features", error);
    itemCount_ = Get64(h + kHeaderItems);
    recordBytes_ = Get64(h + kHeaderRecordBytes);
    contentBytes_ = Get64(h + kHeaderContentBytes);
    if (itemCount_ == 0 || itemCount_ > UINT32_MAX)
      return Fail("header", "item count " + std::to_string(itemCount_) + " is impossible", error);
    headerChecksum_ = Get32(h + kHeaderChecksum);
    return true;
  }

  bool ReadRecords(std::string* error) {
    items_.reserve(static_cast<size_t>(std::min<uint64_t>(itemCount_, 1u << 20)));
    std::vector<unsigned char> r(kRecordMaxBytes);
    uint64_t left = recordBytes_;
    uint64_t sizes = 0;
    for (uint64_t number = 0; number < itemCount_; ++number) {
      const std::string where = Record(number);
      if (left < kRecordMinBytes) {
        return Fail(where,
                    "missing (the records end after " + std::to_string(number) + " of " +
                        std::to_string(itemCount_) + ")",
                    error);
      }
      std::string readError;
      if (!Take(r.data(), 4, &readError)) return Short(where, readError, error);
      const uint32_t length = Get32(r.data() + kRecordLength);
      if (length < kRecordMinBytes || length > kRecordMaxBytes || length > left)
        return Fail(where, "damaged (its length " + std::to_string(length) + " is impossible)",
                    error);
      if (!Take(r.data() + 4, length - 4, &readError)) return Short(where, readError, error);
      if (Get32(r.data() + length - 4) != Crc32c(r.data(), length - 4))
        return Fail(where, "damaged (its checksum does not match)", error);
      left -= length;
      std::string what;
      if (!AddItem(static_cast<uint32_t>(number), r.data(), length, &what))
        return Fail(where, what, error);
      const uint64_t size = Get64(r.data() + kRecordSize);
      if (size > contentBytes_ - sizes)
        return Fail(where, "the files' sizes add up to more than the header says", error);
      sizes += size;
    }
    if (left != 0) {
      return Fail("record " + std::to_string(itemCount_),
                  "unexpected: the header counts " + std::to_string(itemCount_) + " records",
                  error);
    }
    if (sizes != contentBytes_) {
      return Fail("header",
                  "it counts " + std::to_string(contentBytes_) + " bytes of content, the records " +
                      std::to_string(sizes),
                  error);
    }
    return true;
  }

  // Checks one record and builds its item, without content; *what says what
  // is wrong with it.
  bool AddItem(uint32_t number, const unsigned char* r, uint32_t length, std::string* what) {
    const uint16_t kind = Get16(r + kRecordKind);
    const size_t units = Get16(r + kRecordNameUnits);
    const uint32_t parent = Get32(r + kRecordParent);
    const uint64_t size = Get64(r + kRecordSize);
    if (kind != kKindDirectory && kind != kKindFile) {
      *what = "kind " + std::to_string(kind) + " is not one this program knows";
      return false;
    }
    if (kRecordMinBytes + 2 * units > length) {
      *what = "damaged (its name runs past its end)";
      return false;
    }
    PosixFields posix;
    std::vector<BlockPlace> places;
    if (!CheckFields(r + kRecordName + 2 * units, r + length - 4, &posix, &places, what))
      return false;
    if (!FitsKind(posix.mode, kind)) {
      *what = "its mode " + Octal(posix.mode) + " does not fit its kind";
      return false;
    }
    if (kind == kKindDirectory ? size != 0 : size > static_cast<uint64_t>(INT64_MAX)) {
      *what = "size " + std::to_string(size) + " is impossible for its kind";
      return false;
    }
    if ((posix.mode & kPosixTypeMask) == kPosixSymlink && size >= kMaxLinkTarget) {
      *what = "its symbolic link's target is " + std::to_string(size) +
              " bytes long, more than the " + std::to_string(kMaxLinkTarget - 1) +
              " a link may hold";
      return false;
    }
    std::u16string name(units, u'\0');
    for (size_t i = 0; i < units; ++i) name[i] = Get16(r + kRecordName + 2 * i);

    tfileitem* item;
    std::unique_ptr<tfileitem> owned;
    if (number == 0) {
      if (kind != kKindDirectory || parent != 0 || units != 0) {
        *what = "it is not a root (a directory without name that is its own parent)";
        return false;
      }
      item = &tree_.RootItem;
    } else {
      if (parent >= number || items_[parent]->Kind != fkDirectory) {
        *what = "its parent " + std::to_string(parent) + " is not an earlier directory record";
        return false;
      }
      if (!CheckName(name, what)) return false;
      owned = std::make_unique<tfileitem>();
      item = owned.get();
      item->Name = std::move(name);
      item->UpperName = UpperAscii(item->Name);
      tfileitem* dir = items_[parent];
      if (dir->ChildIndex.count(item->UpperName) != 0) {
        *what = "its name is already taken in its directory";
        return false;
      }
      item->Kind = kind == kKindDirectory ? fkDirectory : fkEmpty;
      FileTree::AppendChild(dir, item);
      owned.release();
    }
    item->Attributes = Get32(r + kRecordAttributes);
    item->CreationTime = Get64(r + kRecordCreated);
    item->LastAccessTime = Get64(r + kRecordAccessed);
    item->LastWriteTime = Get64(r + kRecordWritten);
    item->Mode = posix.mode;
    item->Uid = posix.uid;
    item->Gid = posix.gid;
    item->Device = posix.device;
    item->ChangeTime = posix.changeTime;
    items_.push_back(item);
    if (kind == kKindFile) {
      if (inSegment_ && !CheckPlaces(size, places, what)) return false;
      files_.push_back({number, item, size, std::move(places)});
      driveBytes_ += DriveSpaceOf(size);
    } else if (!places.empty()) {
      *what = "a directory with content blocks";
      return false;
    }
    return true;
  }

  // A segment's file names every block, each inside what came before its
  // own segment's commit mark.
  bool CheckPlaces(uint64_t size, const std::vector<BlockPlace>& places, std::string* what) const {
    if (places.size() != BlockCount(size, blockBytes_)) {
      *what = "it names " + std::to_string(places.size()) + " content blocks for " +
              std::to_string(size) + " bytes";
      return false;
    }
    for (size_t i = 0; i < places.size(); ++i) {
      const uint64_t n = std::min<uint64_t>(blockBytes_, size - i * uint64_t{blockBytes_}) + 4;
      if (places[i].offset < kHeaderBytes || places[i].offset > segmentEnd_ ||
          n > segmentEnd_ - places[i].offset) {
        *what = "content block " + std::to_string(i) + " lies outside the image";
        return false;
      }
    }
    return true;
  }

  // Fields added after the name: the POSIX field is read into *posix; any
  // other must be one a reader may skip.
  bool CheckFields(const unsigned char* at, const unsigned char* end, PosixFields* posix,
                   std::vector<BlockPlace>* places, std::string* what) const {
    while (at < end) {
      if (static_cast<size_t>(end - at) < kFieldHeaderBytes ||
          Get32(at + 4) > static_cast<size_t>(end - at) - kFieldHeaderBytes) {
        *what = "damaged (a field runs past its end)";
        return false;
      }
      const uint16_t tag = Get16(at);
      const uint32_t bytes = Get32(at + 4);
      const unsigned char* data = at + kFieldHeaderBytes;
      if (tag == kFieldPosix) {
        if (bytes != kPosixBytes || posix->present) {
          *what =
              "damaged (its POSIX field is not one of " + std::to_string(kPosixBytes) + " bytes)";
          return false;
        }
        posix->present = true;
        posix->mode = Get32(data + kPosixMode);
        posix->uid = Get32(data + kPosixUid);
        posix->gid = Get32(data + kPosixGid);
        posix->device = Get64(data + kPosixDevice);
        posix->changeTime = Get64(data + kPosixChangeTime);
      } else if (tag == kFieldBlocks && inSegment_) {
        if (bytes % kPlaceBytes != 0 || !places->empty()) {
          *what = "damaged (its block field is not whole)";
          return false;
        }
        for (uint32_t i = 0; i < bytes; i += kPlaceBytes)
          places->push_back({Get64(data + i), Get32(data + i + 8)});
      } else if ((Get16(at + 2) & kFieldSkippable) == 0) {
        *what = "field " + std::to_string(tag) + " is not one this program knows";
        return false;
      }
      at += kFieldHeaderBytes + bytes;
    }
    return true;
  }

  // A directory's mode says directory; a file's says a regular file or one
  // of the kinds POSIX has beyond it; no mode at all fits either.
  static bool FitsKind(uint32_t mode, uint16_t kind) {
    if (mode == 0) return true;
    if ((mode & ~(kPosixTypeMask | kPosixPermissionMask)) != 0) return false;
    const uint32_t type = mode & kPosixTypeMask;
    if (kind == kKindDirectory) return type == kPosixDirectory;
    return type == kPosixRegular || type == kPosixSymlink || type == kPosixFifo ||
           type == kPosixSocket || type == kPosixCharDevice || type == kPosixBlockDevice;
  }

  static std::string Octal(uint32_t mode) {
    std::string text;
    do {
      text.insert(text.begin(), static_cast<char>('0' + (mode & 7)));
      mode >>= 3;
    } while (mode != 0);
    return "0" + text;
  }

  static bool CheckName(const std::u16string& name, std::string* what) {
    if (name.empty() || name.size() > kMaxNameUnits) {
      *what = "its name is empty or longer than " + std::to_string(kMaxNameUnits) + " units";
      return false;
    }
    // Neither system can name such an item: it could not be reached.
    if (name.find_first_of(std::u16string_view(u"\\/\0", 3)) != std::u16string::npos) {
      *what = "its name holds a backslash, a slash or a zero unit";
      return false;
    }
    if (name == u"." || name == u"..") {
      *what = "its name is . or ..";
      return false;
    }
    switch (ReachOfName(name)) {
      case NameReach::kBoth:
        return true;
      case NameReach::kLoneSurrogate:
        *what = "its name holds a UTF-16 surrogate without its pair, which no system can name";
        return false;
      case NameReach::kTooLongForLinux:
        *what = "its name takes " + std::to_string(Utf8Length(name)) +
                " bytes of UTF-8, more than the " + std::to_string(kMaxNameUtf8Bytes) +
                " Linux allows";
        return false;
    }
    return false;
  }

  // The whole length is known from the records: a file cut short is refused
  // before any content is stored, naming the record whose content it cuts.
  bool CheckLength(std::string* error) {
    const uint64_t size = in_.Size();
    uint64_t at = Position();
    for (FileRecord& file : files_) {
      const uint64_t blocks = BlockCount(file.size, blockBytes_);
      for (uint64_t i = 0; i < blocks; ++i)
        file.places.push_back({at + i * (uint64_t{blockBytes_} + 4), file.number});
      const uint64_t span = ContentSpan(file.size, blockBytes_);
      if (span > size - at)
        return Fail(Record(file.number), "the file ends inside its content (truncated)", error);
      at += span;
    }
    if (kEndBytes > size - at) return Fail("end mark", "missing (the file is truncated)", error);
    layout_.blockBytes = blockBytes_;
    layout_.baseChecksum = headerChecksum_;
    layout_.baseBytes = layout_.committedBytes = at + kEndBytes;
    return true;
  }

  // The segments after the base, up to the first that is not whole; then
  // the tree is built again from the last whole one's records.
  bool FindSegments(std::string* error) {
    const uint64_t size = in_.Size();
    if (size == layout_.baseBytes) return true;
    StopStreaming();
    cursor_ = layout_.baseBytes - kEndBytes;
    if (!ReadEnd(error)) return false;
    uint64_t at = layout_.baseBytes, last = 0;
    unsigned char h[kHeaderBytes];
    while (size - at >= kHeaderBytes + kCommitBytes) {
      std::string readError;
      if (!in_.ReadAt(at, h, kHeaderBytes, &readError))
        return Fail("segment " + std::to_string(layout_.sequence + 1), readError, error);
      const uint64_t length = Get64(h + kSegmentLength);
      if (!std::equal(std::begin(kSegmentMark), std::end(kSegmentMark), h) ||
          Get32(h + kHeaderChecksum) != Crc32c(h, kHeaderChecksum) ||
          Get32(h + kSegmentSequence) != layout_.sequence + 1 ||
          Get32(h + kSegmentBaseChecksum) != layout_.baseChecksum ||
          Get32(h + kSegmentFlags) != 0 || length < kHeaderBytes + kCommitBytes ||
          length > size - at) {
        break;
      }
      bool whole = false;
      if (!Committed(at, length, &whole, &readError))
        return Fail("segment " + std::to_string(layout_.sequence + 1), readError, error);
      if (!whole) break;
      last = at;
      at += length;
      ++layout_.sequence;
      layout_.committedBytes = at;
    }
    if (layout_.sequence == 0) return true;  // only a torn tail
    // The base's items go; the last segment's come in their place.
    if (!in_.ReadAt(last, h, kHeaderBytes, &error_)) return Fail("segment", error_, error);
    items_.clear();
    files_.clear();
    driveBytes_ = 0;
    tree_.BuildRoot();
    itemCount_ = Get64(h + kHeaderItems);
    recordBytes_ = Get64(h + kHeaderRecordBytes);
    contentBytes_ = Get64(h + kHeaderContentBytes);
    if (itemCount_ == 0 || itemCount_ > UINT32_MAX)
      return Fail("segment", "item count " + std::to_string(itemCount_) + " is impossible", error);
    segmentName_ = "segment " + std::to_string(layout_.sequence) + ", ";
    segmentEnd_ = layout_.committedBytes;
    inSegment_ = true;
    cursor_ = last + kHeaderBytes;
    return ReadRecords(error);
  }

  // Whether the segment at `at` ends in a commit mark whose checksum holds
  // for all of it.
  bool Committed(uint64_t at, uint64_t length, bool* whole, std::string* error) {
    std::vector<unsigned char> piece(static_cast<size_t>(std::min<uint64_t>(length, 1u << 20)));
    uint32_t crc = 0;
    for (uint64_t done = 0, body = length - kCommitBytes; done < body;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), body - done));
      if (!in_.ReadAt(at + done, piece.data(), n, error)) return false;
      crc = Crc32c(piece.data(), n, crc);
      done += n;
    }
    unsigned char mark[kCommitBytes];
    if (!in_.ReadAt(at + length - kCommitBytes, mark, kCommitBytes, error)) return false;
    *whole = std::equal(std::begin(kCommitMark), std::end(kCommitMark), mark) &&
             Get32(mark + 8) == crc && Get32(mark + 12) == Crc32c(mark, 12);
    return true;
  }

  bool CheckRoom(uint64_t free, std::string* error) {
    if (driveBytes_ <= free) return true;
    *error = "the image does not fit the drive: its files need " + Amount(driveBytes_) +
             " of drive space, the drive has " + Amount(free);
    return false;
  }

  static std::string Amount(uint64_t bytes) {
    const std::string exact = std::to_string(bytes) + " bytes";
    return bytes < (1u << 20) ? exact : exact + " (" + std::to_string(bytes >> 20) + " MiB)";
  }

  bool ReadContent(std::string* error) {
    std::vector<unsigned char> block(blockBytes_ + 4);
    std::optional<Progress> shown;
    if (progress != nullptr) shown.emplace(*progress, "loading", contentBytes_);
    for (const FileRecord& file : files_) {
      if (file.size == 0) continue;
      const std::string where = Record(file.number);
      const NTSTATUS status = tree_.ResizeContent(file.item, file.size, SmallFileLimit);
      if (status != STATUS_SUCCESS) {
        return Fail(where,
                    "no room for its " + std::to_string(file.size) + " bytes" +
                        (status == STATUS_INSUFFICIENT_RESOURCES ? " in host memory" : ""),
                    error);
      }
      FileTree::SetSize(file.item, file.size);
      for (uint64_t offset = 0, index = 0; offset < file.size; offset += blockBytes_, ++index) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(blockBytes_, file.size - offset));
        std::string readError;
        const BlockPlace& place = file.places[index];
        const unsigned char* bytes = block.data();
        if (stream_ != nullptr) {
          bytes = stream_->ReadInPlace(n + 4, block.data(), &readError);
        } else if (!in_.ReadAt(place.offset, block.data(), n + 4, &readError)) {
          bytes = nullptr;
        }
        if (bytes == nullptr) return Short(where, readError, error);
        if (Get32(bytes + n) != BlockChecksum(place.record, index, bytes, n)) {
          return Fail(where,
                      "content block " + std::to_string(index) +
                          " is damaged (its checksum does not match)",
                      error);
        }
        if (tree_.WriteContent(file.item, offset, bytes, n) != STATUS_SUCCESS)
          return Fail(where, "the graphics device failed to take its bytes", error);
        if (shown) shown->Add(n);
      }
    }
    return true;
  }

  bool ReadEnd(std::string* error) {
    unsigned char end[kEndBytes];
    std::string readError;
    if (!Take(end, sizeof end, &readError)) return Short("end mark", readError, error);
    if (!std::equal(std::begin(kEndMark), std::end(kEndMark), end) ||
        Get32(end + 12) != Crc32c(end, 12) || Get32(end + 8) != headerChecksum_) {
      return Fail("end mark", "damaged", error);
    }
    return true;
  }

  DurableInput& in_;
  std::unique_ptr<ReadAhead> stream_;  // null once reads name their offsets
  uint64_t cursor_ = 0;                // where Take reads then
  FileTree& tree_;
  uint32_t blockBytes_ = 0;
  uint64_t itemCount_ = 0;
  uint64_t recordBytes_ = 0;
  uint64_t contentBytes_ = 0;
  uint32_t headerChecksum_ = 0;
  uint64_t driveBytes_ = 0;  // the drive space the files take, wherever they go
  std::vector<tfileitem*> items_;
  std::vector<FileRecord> files_;
  ImageLayout layout_;
  // While a segment's records are read: their names' prefix, that they may
  // carry block places, and where the committed part of the file ends.
  std::string segmentName_;
  bool inSegment_ = false;
  uint64_t segmentEnd_ = 0;
  std::string error_;
};

ImageLoader::ImageLoader(FileTree& tree) : tree_(tree) {}

ImageLoader::~ImageLoader() = default;

bool ImageLoader::Begin(std::unique_ptr<DurableInput> in, uint64_t capacity, std::string* error) {
  if (!tree_.RootItem.Children.empty()) {
    *error = "drive: it is not empty";
    return false;
  }
  in_ = std::move(in);
  loader_ = std::make_unique<Loader>(*in_, tree_);
  if (loader_->Plan(capacity, error)) return true;
  Abandon();
  return false;
}

bool ImageLoader::Finish(ImageSummary* summary, std::string* error) {
  if (loader_ == nullptr) {
    *error = "drive: no image was begun";
    return false;
  }
  loader_->progress = progress_;
  if (!loader_->Fill(summary, &layout_, error)) {
    Abandon();
    return false;
  }
  loader_.reset();
  in_.reset();
  return true;
}

void ImageLoader::Abandon() {
  if (loader_ == nullptr) return;
  loader_.reset();
  in_.reset();
  // Nothing half-filled stays: the partly built tree goes with its storage,
  // and the root is as it was built at start.
  tree_.BuildRoot();
}

namespace {

// The loader reads through the input it is given but does not own it.
class BorrowedInput : public DurableInput {
 public:
  explicit BorrowedInput(DurableInput& in) : in_(in) {}
  uint64_t Size() const override { return in_.Size(); }
  bool Read(void* buffer, size_t count, size_t* got, std::string* error) override {
    return in_.Read(buffer, count, got, error);
  }
  bool ReadAt(uint64_t offset, void* buffer, size_t count, std::string* error) override {
    return in_.ReadAt(offset, buffer, count, error);
  }

 private:
  DurableInput& in_;
};

}  // namespace

bool ReadImage(DurableInput& in, FileTree& tree, ImageSummary* summary, std::string* error) {
  ImageLoader loader(tree);
  return loader.Begin(std::make_unique<BorrowedInput>(in), 0, error) &&
         loader.Finish(summary, error);
}

}  // namespace orbelune
