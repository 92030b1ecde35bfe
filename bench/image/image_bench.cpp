// Drive images against dd on the same disk, side by side in one run:
//   save  SaveDriveImage (written, flushed, renamed)  vs  dd writing the image's bytes, conv=fsync
//   load  LoadDriveImage into an empty drive            vs  dd reading the image to /dev/null
// The page cache is dropped before every load and every dd read when the
// program may (root), so both read from the disk. Prints every round's
// times, each one's median and the ratio dd time / image time (1.0: as fast
// as dd), and the bytes the device transfers moved, counted in front of the
// OpenCL runtime.
//
//   image_bench [DIR [MIB [ROUNDS [transfers]]]]   (defaults: /var/tmp, 1024, 3)
//   image_bench segments [DIR [MIB [CHANGED_MIB]]]  (defaults: /var/tmp, 1024, 64)
// The second form saves the drive whole, changes CHANGED_MIB in 1 MiB blocks
// spread over its large files, and saves again (a segment) while a thread
// keeps making small requests under the volume's lock. It prints their worst
// and 99th-percentile latency during the save against the same requests
// with no save, the bytes the save wrote against the bytes changed, and the
// save's time against dd writing that many bytes.
// "transfers" keeps the buffers of a device that shares host memory unmapped,
// so that bytes move by device transfers as on a graphics card.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "image/drive_image.h"
#include "image/image_saver.h"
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

// The save's two steps, timed apart: writing (while the volume's lock is
// held) and the flush and rename that follow.
class TimedFiles : public DurableFiles {
 public:
  explicit TimedFiles(DurableFiles& inner) : inner_(inner) {}
  double commitSeconds = 0;

  std::unique_ptr<DurableOutput> Replace(const std::string& path, std::string* error) override {
    std::unique_ptr<DurableOutput> out = inner_.Replace(path, error);
    return out == nullptr ? nullptr : std::make_unique<Output>(std::move(out), *this);
  }
  std::unique_ptr<DurableOutput> Append(const std::string& path, uint64_t keep,
                                        std::string* error) override {
    std::unique_ptr<DurableOutput> out = inner_.Append(path, keep, error);
    return out == nullptr ? nullptr : std::make_unique<Output>(std::move(out), *this);
  }
  std::unique_ptr<DurableInput> Open(const std::string& path, std::string* error) override {
    return inner_.Open(path, error);
  }
  bool Exists(const std::string& path) override { return inner_.Exists(path); }

 private:
  class Output : public DurableOutput {
   public:
    Output(std::unique_ptr<DurableOutput> inner, TimedFiles& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    bool Write(const void* bytes, size_t count, std::string* error) override {
      return inner_->Write(bytes, count, error);
    }
    bool Commit(std::string* error) override {
      bool ok = false;
      owner_.commitSeconds = Seconds([&] { ok = inner_->Commit(error); });
      return ok;
    }

   private:
    std::unique_ptr<DurableOutput> inner_;
    TimedFiles& owner_;
  };
  DurableFiles& inner_;
};

// Processor seconds this process has used, in user and kernel mode.
double CpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(use.ru_utime) + s(use.ru_stime);
}

// The store and tree the bench runs on, on the system's OpenCL runtime.
struct BenchDrive {
  BenchDrive(uint64_t mib, bool transfersOnly) : cl(*runtime), store(cl, os, view) {
    StoreOptions options;
    options.AnyDeviceType = true;
    options.MapSharedMemory = !transfersOnly;
    options.MaxDeviceBytes = (mib / 32 + 2) * ChunkSize;
    Must(store.SetUpStore(options) == SetupResult::kOk, "no store on this OpenCL runtime");
    tree = std::make_unique<FileTree>(store, os);
    Fill(*tree, mib);
  }
  PosixLibraryLoader loader;
  std::unique_ptr<ClApi> runtime = LoadOpenClRuntime(loader);
  FaultyCl cl;  // no faults: it counts the transfers
  PosixOsServices os;
  QuietView view;
  VramStore store;
  std::unique_ptr<FileTree> tree;
};

// Small requests (4 KiB reads and writes of one small file, each taking the
// volume's lock as a callback does) until stop is set; each one's latency in
// seconds.
std::vector<double> SmallRequests(FileTree& tree, std::shared_mutex& lock,
                                  std::atomic<bool>& stop) {
  tfileitem* file = tree.RootItem.Children.front();
  std::vector<unsigned char> bytes(4096, 1);
  std::vector<double> latencies;
  for (uint64_t i = 0; !stop.load(); ++i) {
    // As the drive serves them: reads hold the lock shared, writes exclusive.
    latencies.push_back(Seconds([&] {
      if (i % 2 == 0) {
        std::shared_lock<std::shared_mutex> hold(lock);
        Must(tree.ReadContent(file, 0, bytes.data(), bytes.size()) == STATUS_SUCCESS, "read");
      } else {
        std::lock_guard<std::shared_mutex> hold(lock);
        Must(tree.WriteContent(file, 0, bytes.data(), bytes.size()) == STATUS_SUCCESS, "write");
      }
    }));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return latencies;
}

double Percentile(std::vector<double> v, double share) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(share * static_cast<double>(v.size() - 1))];
}

int RunSegments(int argc, char** argv) {
  const std::string dir = argc > 2 ? argv[2] : "/var/tmp";
  const uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  const uint64_t changedMib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 64;
  BenchDrive drive(mib, false);
  FileTree& tree = *drive.tree;
  std::shared_mutex lock;
  PosixDurableFiles files;
  const std::string image = dir + "/orbelune-bench.img", plain = dir + "/orbelune-bench.dd";
  std::remove(image.c_str());
  ImageSaver saver(files, image);
  ImageSummary summary;
  std::string error;
  Must(saver.Save(tree, lock, &summary, &error), error);
  std::printf("drive: %llu MiB in %zu files; whole image %.0f MiB\n",
              static_cast<unsigned long long>(mib), tree.RootItem.Children.size(),
              static_cast<double>(summary.imageBytes) / 1048576.0);

  // The changed blocks: spread evenly over the large files' blocks.
  std::vector<tfileitem*> large;
  uint64_t largeBlocks = 0;
  for (tfileitem* item : tree.RootItem.Children) {
    if (item->Size >= (8 << 20)) {
      large.push_back(item);
      largeBlocks += static_cast<uint64_t>(item->Size) >> 20;
    }
  }
  Must(changedMib > 0 && changedMib <= largeBlocks, "more to change than the large files hold");
  const std::vector<unsigned char> block(1 << 20, 7);
  uint64_t seen = 0, changed = 0;
  for (tfileitem* item : large) {
    for (uint64_t b = 0; b < (static_cast<uint64_t>(item->Size) >> 20); ++b, ++seen) {
      if (seen * changedMib / largeBlocks == changed && changed < changedMib) {
        Must(tree.WriteContent(item, b << 20, block.data(), block.size()) == STATUS_SUCCESS, "w");
        ++changed;
      }
    }
  }

  auto measure = [&](const std::function<void()>& during) {
    std::atomic<bool> stop{false};
    std::vector<double> latencies;
    std::thread requests([&] { latencies = SmallRequests(tree, lock, stop); });
    during();
    stop = true;
    requests.join();
    return latencies;
  };
  sync();
  double saveSeconds = 0;
  const std::vector<double> busy = measure([&] {
    saveSeconds = Seconds([&] { Must(saver.Save(tree, lock, &summary, &error), error); });
  });
  Must(summary.incremental, "the second save wrote the whole image");
  const std::vector<double> quiet =
      measure([&] { std::this_thread::sleep_for(std::chrono::duration<double>(saveSeconds)); });
  sync();
  const std::string dd = "dd if=/dev/urandom of=" + plain + " bs=1M conv=fsync status=none count=" +
                         std::to_string((summary.writtenBytes + (1 << 20) - 1) >> 20);
  const std::string ddSource =
      "dd if=/dev/urandom of=/dev/shm/orbelune-bench.src bs=1M status=none count=" +
      std::to_string((summary.writtenBytes + (1 << 20) - 1) >> 20);
  std::string ddCommand = dd;
  if (std::system(ddSource.c_str()) == 0)
    ddCommand = "dd if=/dev/shm/orbelune-bench.src of=" + plain + " bs=1M conv=fsync status=none";
  const double ddSeconds = Seconds([&] { Must(std::system(ddCommand.c_str()) == 0, "dd failed"); });
  std::remove(image.c_str());
  std::remove(plain.c_str());
  std::remove("/dev/shm/orbelune-bench.src");

  const double changedBytes = static_cast<double>(changedMib << 20);
  std::printf("changed %llu MiB; the save wrote %.1f MiB (%.3f x the changed bytes) in %.3f s\n",
              static_cast<unsigned long long>(changedMib),
              static_cast<double>(summary.writtenBytes) / 1048576.0,
              static_cast<double>(summary.writtenBytes) / changedBytes, saveSeconds);
  std::printf("dd writing as many bytes: %.3f s; dd time / save time %.2f\n", ddSeconds,
              ddSeconds / saveSeconds);
  std::printf(
      "small requests: during the save %zu, worst %.2f ms, p99 %.3f ms; without a save %zu, worst "
      "%.2f ms, p99 %.3f ms; p99 ratio %.2f\n",
      busy.size(), Percentile(busy, 1.0) * 1e3, Percentile(busy, 0.99) * 1e3, quiet.size(),
      Percentile(quiet, 1.0) * 1e3, Percentile(quiet, 0.99) * 1e3,
      Percentile(busy, 0.99) / Percentile(quiet, 0.99));
  return 0;
}

int Run(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/var/tmp";
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const bool transfersOnly = argc > 4 && std::string(argv[4]) == "transfers";
  BenchDrive drive(mib, transfersOnly);
  FileTree& tree = *drive.tree;
  FaultyCl& cl = drive.cl;
  VramStore& store = drive.store;
  QuietView& view = drive.view;
  std::shared_mutex lock;
  PosixDurableFiles disk;
  TimedFiles files(disk);
  const std::string image = dir + "/orbelune-bench.img", plain = dir + "/orbelune-bench.dd";
  const bool cold = DropCaches();
  std::printf("device: %s\nstore: %d chunks (%s); drive: %llu MiB in %zu files; folder: %s%s\n",
              view.Label.c_str(), store.ChunkCount,
              store.BuffersMapped() ? "mapped buffers" : "device transfers",
              static_cast<unsigned long long>(mib), tree.RootItem.Children.size(), dir.c_str(),
              cold ? "" : " (page cache NOT dropped: run as root for reads from the disk)");

  ImageSummary summary;
  std::string error;
  auto save = [&] { Must(SaveDriveImage(tree, lock, files, image, &summary, &error), error); };
  // dd writes the image's own bytes, from a copy in memory (tmpfs), as the
  // save takes them from memory: zeros could be cheaper for a disk or a host
  // that compresses or skips them, so /dev/zero is used only when there is
  // no tmpfs to hold the copy.
  std::string source = "/dev/zero";
  Must(std::system(("rm -f " + image).c_str()) == 0, "rm failed");
  save();
  const std::string copy = "/dev/shm/orbelune-bench.src";
  if (std::system(("cp " + image + " " + copy + " 2>/dev/null").c_str()) == 0) source = copy;
  const std::string ddOut = "dd if=" + source + " of=" + plain +
                            " bs=1M conv=fsync status=none count=" +
                            std::to_string((summary.imageBytes + (1 << 20) - 1) >> 20);
  const std::string ddIn = "dd if=" + image + " of=/dev/null bs=1M status=none";
  std::printf("dd writes from %s\n\n", source.c_str());

  std::vector<double> saves, flushes, saveCpu, ddWrites, loads, ddReads;
  uint64_t saveTransfers = 0, loadTransfers = 0;
  auto transfers = [&] { return cl.TransferredBytes(); };
  auto timeSave = [&] {
    sync();  // nothing of earlier rounds is left for this one to write
    const uint64_t before = transfers();
    const double cpu = CpuSeconds();
    saves.push_back(Seconds(save));
    saveCpu.push_back(CpuSeconds() - cpu);
    flushes.push_back(files.commitSeconds);
    saveTransfers = transfers() - before;
  };
  auto timeDdWrite = [&] {
    sync();
    ddWrites.push_back(Seconds([&] { Must(std::system(ddOut.c_str()) == 0, "dd failed"); }));
  };
  auto timeLoad = [&] {
    tree.BuildRoot();
    DropCaches();
    const uint64_t before = transfers();
    loads.push_back(
        Seconds([&] { Must(LoadDriveImage(tree, files, image, nullptr, &error), error); }));
    loadTransfers = transfers() - before;
  };
  auto timeDdRead = [&] {
    DropCaches();
    ddReads.push_back(Seconds([&] { Must(std::system(ddIn.c_str()) == 0, "dd failed"); }));
  };
  // Each pair runs in turns, one order in even rounds and the other in odd
  // ones, so that neither always meets the disk just after the other.
  const double imageMib = static_cast<double>(summary.imageBytes) / 1048576.0;
  std::printf(
      "round   save s (flush s, cpu s)   dd write s   save/dd   load s   dd read s   load/dd\n");
  for (int round = 0; round < rounds; ++round) {
    const bool saveFirst = round % 2 == 0;
    if (saveFirst) timeSave();
    timeDdWrite();
    if (!saveFirst) timeSave();
    if (saveFirst) timeLoad();
    timeDdRead();
    if (!saveFirst) timeLoad();
    std::printf("%5d   %6.2f (%5.2f, %5.2f)     %6.2f       %5.2f     %6.2f   %6.2f      %5.2f\n",
                round, saves.back(), flushes.back(), saveCpu.back(), ddWrites.back(),
                ddWrites.back() / saves.back(), loads.back(), ddReads.back(),
                ddReads.back() / loads.back());
    std::fflush(stdout);
  }
  std::remove(image.c_str());
  std::remove(plain.c_str());
  if (source == copy) std::remove(copy.c_str());

  const double contentMib = static_cast<double>(summary.contentBytes) / 1048576.0;
  auto row = [&](const char* name, const std::vector<double>& ours, const std::vector<double>& dd,
                 uint64_t moved) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(dd[i] / ours[i]);
    std::printf(
        "%-5s image %7.1f MiB/s  dd %7.1f MiB/s  ratio %.2f (rounds: median %.2f, %.2f to %.2f)  "
        "device transfers %.0f MiB (%.2f x the content)\n",
        name, imageMib / Median(ours), imageMib / Median(dd), Median(dd) / Median(ours),
        Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()), static_cast<double>(moved) / 1048576.0,
        static_cast<double>(moved) / 1048576.0 / contentMib);
  };
  std::printf("\nimage of %.0f MiB (%.0f MiB of files), medians of %d rounds\n", imageMib,
              contentMib, rounds);
  row("save", saves, ddWrites, saveTransfers);
  row("load", loads, ddReads, loadTransfers);
  return 0;
}

}  // namespace
}  // namespace orbelune

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "segments") return orbelune::RunSegments(argc, argv);
  return orbelune::Run(argc, argv);
}
