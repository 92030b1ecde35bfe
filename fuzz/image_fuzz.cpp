// libFuzzer target for the drive-image reader: every input is an image file
// loaded into an empty drive. Whatever it holds, the reader must either
// refuse it and leave the drive empty with its store whole, or load a sound
// tree whose own image loads back to the same image again.
//
// Checksums stop nearly every change at the first check. So when the first
// byte is odd the rest of the input gets every checksum made right before it
// is read, and the checks behind the checksums are reached too.
//
// Threads: libFuzzer calls LLVMFuzzerTestOneInput on one thread; one drive
// serves every input and is empty between them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "fuzz_seams.h"
#include "image/crc32c.h"
#include "image/drive_image.h"
#include "image/image_format.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_files.h"
#include "tree/file_tree.h"
#include "tree/tree_check.h"

namespace orbelune {
namespace {

using namespace image;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// Seals what can be found of an image's parts, as far as the bytes reach.
void MakeChecksumsRight(std::string& s) {
  auto* b = reinterpret_cast<unsigned char*>(s.data());
  const size_t size = s.size();
  if (size < kHeaderBytes) return;
  Put32(b + kHeaderChecksum, Crc32c(b, kHeaderChecksum));
  const uint32_t headerChecksum = Get32(b + kHeaderChecksum);
  struct File {
    uint32_t number;
    uint64_t size;
  };
  std::vector<File> files;
  size_t at = kHeaderBytes;
  const uint64_t items = Get64(b + kHeaderItems);
  for (uint64_t n = 0; n < items && size - at >= kRecordMinBytes; ++n) {
    const uint32_t length = Get32(b + at);
    if (length < kRecordMinBytes || length > size - at) return;
    Put32(b + at + length - 4, Crc32c(b + at, length - 4));
    if (Get16(b + at + kRecordKind) == kKindFile)
      files.push_back({static_cast<uint32_t>(n), Get64(b + at + kRecordSize)});
    at += length;
  }
  const uint32_t block = Get32(b + kHeaderBlockBytes);
  if (block == 0) return;
  for (const File& f : files) {
    for (uint64_t done = 0, index = 0; done < f.size; done += block, ++index) {
      const uint64_t n = std::min<uint64_t>(block, f.size - done);
      if (n + 4 > size - at) return;
      Put32(b + at + n, BlockChecksum(f.number, index, b + at, n));
      at += n + 4;
    }
  }
  if (size - at < kEndBytes) return;
  Put32(b + at + 8, headerChecksum);
  Put32(b + at + 12, Crc32c(b + at, 12));
}

struct Drive {
  Drive() {
    StoreOptions options;
    options.MaxDeviceBytes = ChunkSize;  // four chunks in all
    if (store.SetUpStore(options) != SetupResult::kOk) Fail("store set-up");
  }
  void ExpectEmpty(const char* when) {
    if (!tree.RootItem.Children.empty()) Fail(std::string(when) + ": items left behind");
    if (store.FreeBytes() != store.Capacity()) Fail(std::string(when) + ": store space lost");
  }

  SimCl sim{{SimPlatform{"Sim Platform", {SimDevice{}}}}};
  FastSlotOs os;
  QuietView view;
  VramStore store{sim, os, view};
  FileTree tree{store, os};
  std::shared_mutex lock;
  SimFiles files;
};

}  // namespace
}  // namespace orbelune

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbelune;
  static Drive drive;
  std::string image(reinterpret_cast<const char*>(data), size);
  if (!image.empty()) {
    const bool seal = (image[0] & 1) != 0;
    image.erase(0, 1);
    if (seal) MakeChecksumsRight(image);
  }
  drive.files.Files["in"] = image;
  std::string error;
  if (!LoadDriveImage(drive.tree, drive.files, "in", nullptr, &error)) {
    if (error.empty()) Fail("a refusal without a message");
    drive.ExpectEmpty("after a refusal");
    return 0;
  }
  if (std::string fault = CheckTree(drive.tree); !fault.empty()) Fail("loaded tree: " + fault);
  if (!SaveDriveImage(drive.tree, drive.lock, drive.files, "out", nullptr, &error))
    Fail("saving a loaded tree: " + error);
  drive.tree.BuildRoot();
  if (!LoadDriveImage(drive.tree, drive.files, "out", nullptr, &error))
    Fail("its own image refused: " + error);
  if (!SaveDriveImage(drive.tree, drive.lock, drive.files, "again", nullptr, &error))
    Fail("saving again: " + error);
  if (drive.files.Files["again"] != drive.files.Files["out"]) Fail("a round trip changed the tree");
  drive.tree.BuildRoot();
  drive.ExpectEmpty("after a round trip");
  return 0;
}
