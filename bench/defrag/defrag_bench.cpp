// Times a compaction pass over many store files against the same StoreCopy
// calls made alone, on the same layout, in one run; prints the ratio.
//
//   defrag_bench [files] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/support/free_list_access.h"
#include "defrag/defragmenter.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_os.h"
#include "tree/file_tree.h"

namespace orbelune {
namespace {

constexpr uint64_t kFileBytes = 8192;
constexpr uint64_t kGapBytes = 4096;
constexpr int kDirectories = 100;

class QuietView : public StoreView {
 public:
  void ShowMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  void SetDeviceLabel(const std::string&) override {}
};

// Files of 8 KiB each behind a 4 KiB gap, spread over directories so that the
// tree is as wide as a real one.
struct Layout {
  // Builds the fragmented state directly, without writing file contents: items get their offsets
  // by hand, and a matching free list is then given to the store.
  explicit Layout(int files) {
    const uint64_t needed = static_cast<uint64_t>(files) * (kFileBytes + kGapBytes);
    StoreOptions options;
    // The division rounds down, so one chunk is added to cover the remainder; at least two chunks
    // are asked for.
    options.MaxDeviceBytes = std::max<uint64_t>(2, needed / ChunkSize + 1) * ChunkSize;
    if (store.SetUpStore(options) != SetupResult::kOk) std::exit(1);
    tree.BuildRoot();
    std::vector<tfileitem*> dirs;
    for (int d = 0; d < kDirectories; ++d) {
      auto* dir = new tfileitem;
      // The two letters keep directory names distinct: d = 27 gives "dBB", d = 99 gives "dVD".
      dir->Name = u"d" + std::u16string(1, static_cast<char16_t>(u'A' + d % 26)) +
                  std::u16string(1, static_cast<char16_t>(u'A' + d / 26));
      dir->UpperName = UpperAscii(dir->Name);
      dir->Kind = fkDirectory;
      FileTree::AppendChild(&tree.RootItem, dir);
      dirs.push_back(dir);
    }
    std::vector<uint64_t> starts, lengths;
    uint64_t at = 0;
    for (int i = 0; i < files; ++i) {
      starts.push_back(at);
      lengths.push_back(kGapBytes);
      at += kGapBytes;
      auto* file = new tfileitem;
      file->Name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
      file->Kind = fkVram;
      file->Data = at;
      file->Size = kFileBytes;
      file->Allocated = kFileBytes;
      FileTree::AppendChild(dirs[static_cast<size_t>(i) % dirs.size()], file);
      // The target packs files from offset 0 in creation order. File 0 goes from 4096 to 0, file 1
      // from 16384 to 8192, so file i shifts down by (i + 1) * 4096 bytes.
      moves.push_back({at, static_cast<uint64_t>(i) * kFileBytes});
      at += kFileBytes;
    }
    // Everything behind the last file is one more free extent, so the list starts with files + 1
    // entries.
    starts.push_back(at);
    lengths.push_back(store.Capacity() - at);
    FreeListAccess::Set(store, std::move(starts), std::move(lengths));
  }
  ~Layout() { tree.FreeItemTree(&tree.RootItem); }

  struct Move {
    uint64_t from, to;
  };
  // Kept in ascending offset order, which the replay in main depends on.
  std::vector<Move> moves;
  SimCl cl{{SimPlatform{"Sim Platform", {SimDevice{}}}}};
  SimOs os;
  QuietView view;
  // Takes the members above by reference, so they must be declared before it; the tree comes last
  // for the same reason.
  VramStore store{cl, os, view};
  FileTree tree{store, os};
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace
}  // namespace orbelune

int main(int argc, char** argv) {
  using namespace orbelune;
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  double bestPass = 1e30;
  double bestCopies = 1e30;
  for (int round = 0; round < rounds; ++round) {
    {
      // Each measurement needs a fresh layout, because a pass leaves its store compacted. Building
      // it stays outside the timed span.
      Layout layout(files);
      auto start = std::chrono::steady_clock::now();
      CompactionStats stats;
      // Every file sits behind a gap, so all must move, and the gaps must end up merged with the
      // tail into a single extent.
      if (CompactStore(layout.tree, &stats) != STATUS_SUCCESS ||
          stats.FilesMoved != static_cast<uint32_t>(files) || layout.store.FreeExtentCount() != 1) {
        std::fprintf(stderr, "the pass did not compact the store\n");
        return 1;
      }
      // The minimum keeps the round least disturbed by other load.
      bestPass = std::min(bestPass, Seconds(start));
    }
    {
      Layout layout(files);
      auto start = std::chrono::steady_clock::now();
      // Order matters: file 2's target, 16384, is where file 1 lay, so file 1 must have moved
      // first.
      for (const auto& move : layout.moves)
        if (layout.store.StoreCopy(move.from, move.to, kFileBytes) != STATUS_SUCCESS) return 1;
      bestCopies = std::min(bestCopies, Seconds(start));
    }
  }
  std::printf(
      "files %d, best of %d: pass %.3f ms, copies alone %.3f ms, ratio %.2f (goal <= 1.2)\n", files,
      rounds, bestPass * 1e3, bestCopies * 1e3, bestPass / bestCopies);
  return 0;
}
