// Drive images against dd on the same disk, side by side in one run:
//   save  SaveDriveImage (written, flushed, renamed)  vs  dd writing as many bytes with conv=fsync
//   load  LoadDriveImage into an empty drive            vs  dd reading the image to /dev/null
// The page cache is dropped before every load and every dd read when the
// program may (root), so both read from the disk. Prints each one's median
// and the ratio dd time / image time (1.0: as fast as dd), and the bytes the
// device transfers moved, counted in front of the OpenCL runtime.
//
//   image_bench [DIR [MIB [ROUNDS]]]   (defaults: /var/tmp, 1024, 3)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../bench_support.h"
#include "image/drive_image.h"
#include "platform/opencl/opencl_runtime.h"
#include "platform/posix/durable_files_posix.h"
#include "platform/posix/library_loader_posix.h"
#include "platform/posix/os_services_posix.h"
#include "platform/sim/sim_cl.h"
#include "tree/file_tree.h"

namespace orbelune {
namespace {

using bench::QuietView;
using bench::Seconds;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "image_bench: %s\n", what.c_str());
  std::exit(1);
}

// Empties the page cache so that the next read comes from the disk; false
// when this process may not.
bool DropCaches() {
  sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  drop.flush();
  return drop.good();
}

std::u16string Name(int i) {
  const std::string digits = std::to_string(i);
  return std::u16string(digits.begin(), digits.end());
}

// A drive of about `mib` MiB in files of every size class: most bytes in
// large files, some in 1 MiB ones, a few thousand small ones.
void Fill(FileTree& tree, uint64_t mib) {
  std::vector<unsigned char> bytes(64u << 20);
  uint64_t x = 88172645463325252ull;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x);
  }
  auto add = [&](const std::u16string& name, uint64_t size) {
    auto* item = new tfileitem;
    item->Name = name;
    item->UpperName = UpperAscii(name);
    FileTree::AppendChild(&tree.RootItem, item);
    Must(tree.ResizeContent(item, size, SmallFileLimit) == STATUS_SUCCESS, "drive full");
    item->Size = static_cast<int64_t>(size);
    for (uint64_t at = 0; at < size; at += bytes.size()) {
      const uint64_t n = std::min<uint64_t>(bytes.size(), size - at);
      Must(tree.WriteContent(item, at, bytes.data(), n) == STATUS_SUCCESS, "device write");
    }
  };
  const uint64_t total = mib << 20;
  uint64_t used = 0;
  for (int i = 0; used < total / 16; ++i, used += 4096) add(u"small" + Name(i), 4096);
  for (int i = 0; used < total / 4; ++i, used += 1 << 20) add(u"medium" + Name(i), 1 << 20);
  for (int i = 0; used < total; ++i) {
    const uint64_t size = std::min<uint64_t>(100u << 20, total - used);
    add(u"large" + Name(i), size);
    used += size;
  }
}

int Run(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/var/tmp";
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  PosixLibraryLoader loader;
  std::unique_ptr<ClApi> runtime = LoadOpenClRuntime(loader);
  FaultyCl cl(*runtime);  // no faults: it counts the transfers
  PosixOsServices os;
  QuietView view;
  VramStore store(cl, os, view);
  StoreOptions options;
  options.AnyDeviceType = true;
  options.MaxDeviceBytes = (mib / 32 + 2) * ChunkSize;
  Must(store.SetUpStore(options) == SetupResult::kOk, "no store on this OpenCL runtime");
  FileTree tree(store, os);
  Fill(tree, mib);
  std::mutex lock;
  PosixDurableFiles files;
  const std::string image = dir + "/orbelune-bench.img", plain = dir + "/orbelune-bench.dd";
  const bool cold = DropCaches();
  std::printf("device: %s\nstore: %d chunks; drive: %llu MiB in %zu files; folder: %s%s\n\n",
              view.Label.c_str(), store.ChunkCount, static_cast<unsigned long long>(mib),
              tree.RootItem.Children.size(), dir.c_str(),
              cold ? "" : " (page cache NOT dropped: run as root for reads from the disk)");

  ImageSummary summary;
  std::string error;
  std::vector<double> save, ddWrite, load, ddRead;
  uint64_t saveTransfers = 0, loadTransfers = 0;
  auto transfers = [&] { return cl.TransferredBytes(); };
  for (int round = 0; round < rounds; ++round) {
    uint64_t before = transfers();
    save.push_back(
        Seconds([&] { Must(SaveDriveImage(tree, lock, files, image, &summary, &error), error); }));
    saveTransfers = transfers() - before;
    const std::string dd = "dd if=/dev/zero of=" + plain + " bs=1M conv=fsync status=none count=" +
                           std::to_string((summary.imageBytes + (1 << 20) - 1) >> 20);
    ddWrite.push_back(Seconds([&] { Must(std::system(dd.c_str()) == 0, "dd failed"); }));

    tree.BuildRoot();
    DropCaches();
    before = transfers();
    load.push_back(
        Seconds([&] { Must(LoadDriveImage(tree, files, image, nullptr, &error), error); }));
    loadTransfers = transfers() - before;
    DropCaches();
    const std::string ddIn = "dd if=" + image + " of=/dev/null bs=1M status=none";
    ddRead.push_back(Seconds([&] { Must(std::system(ddIn.c_str()) == 0, "dd failed"); }));
  }
  std::remove(image.c_str());
  std::remove(plain.c_str());

  const double imageMib = static_cast<double>(summary.imageBytes) / 1048576.0;
  const double contentMib = static_cast<double>(summary.contentBytes) / 1048576.0;
  auto row = [&](const char* name, double ours, double dd, uint64_t moved) {
    std::printf(
        "%-5s image %7.1f MiB/s  dd %7.1f MiB/s  ratio %.2f  device transfers %.0f MiB "
        "(%.2f x the content)\n",
        name, imageMib / ours, imageMib / dd, dd / ours, static_cast<double>(moved) / 1048576.0,
        static_cast<double>(moved) / 1048576.0 / contentMib);
  };
  std::printf("image of %.0f MiB (%.0f MiB of files), medians of %d rounds\n", imageMib, contentMib,
              rounds);
  row("save", Median(save), Median(ddWrite), saveTransfers);
  row("load", Median(load), Median(ddRead), loadTransfers);
  return 0;
}

}  // namespace
}  // namespace orbelune

int main(int argc, char** argv) {
  return orbelune::Run(argc, argv);
}
