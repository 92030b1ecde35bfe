// The callback path against baselines measured side by side in the same run,
// on the simulated store (host memory), so that the figures show what the
// callbacks add, not what a device costs. Prints ratios (baseline time /
// callback time: 1.0 means as fast as the baseline).
//
//   sequential write   WriteFile appends of one size to a new file, then
//                      CloseFile        vs  memcpy into a buffer of the final size
//   sequential read    ReadFile over a file in the store  vs  StoreRead of the same pieces
//   small files        create, one 4 KiB write, close, per file, in one
//                      directory        vs  a hash map from name to a vector of the bytes
//   clock per request  4 KiB reads stamped from the system clock  vs  the
//                      same reads stamped from a constant
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../bench_support.h"
#include "adapter/callbacks.h"
#include "core/filetime.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_driver.h"
#include "platform/sim/sim_os.h"
#include "tree/file_tree.h"

namespace orbelune {
namespace {

using bench::QuietView;
using bench::Seconds;

// Simulated services whose clock, once switched on, is the system's: every
// request reads it once to stamp its item.
class BenchOs : public SimOs {
 public:
  bool systemClock = false;
  uint64_t SystemTimeAsFileTime() override {
    if (!systemClock) return FileTime;
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return kFileTimeUnixEpoch +
           static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100);
  }
};

// Runs both alternately and keeps each one's median.
void Compare(const char* name, uint64_t bytes, int rounds, const std::function<void()>& subject,
             const std::function<void()>& baseline) {
  std::vector<double> s, b;
  baseline();  // untimed: first touches of pages
  subject();
  for (int i = 0; i < rounds; ++i) {
    b.push_back(Seconds(baseline));
    s.push_back(Seconds(subject));
  }
  std::sort(s.begin(), s.end());
  std::sort(b.begin(), b.end());
  const double ms = s[s.size() / 2], mb = b[b.size() / 2];
  const double mib = static_cast<double>(bytes) / 1048576.0;
  std::printf("%-40s callbacks %8.1f MiB/s  baseline %8.1f MiB/s  ratio %.2f\n", name, mib / ms,
              mib / mb, mb / ms);
}

void Check(NTSTATUS status, const char* what) {
  if (status == STATUS_SUCCESS) return;
  std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(status));
  std::exit(1);
}

int Run() {
  SimCl cl{{SimPlatform{"Sim Platform", {SimDevice{}}}}};
  BenchOs os;
  QuietView view;
  VramStore store(cl, os, view);
  StoreOptions options;
  options.MaxDeviceBytes = 2 * ChunkSize;
  if (store.SetUpStore(options) != SetupResult::kOk) return 1;
  FileTree tree(store, os);
  Volume volume(tree);
  DOKAN_OPERATIONS ops;
  FillDriverOperations(&ops);
  SimDriver driver(ops, GlobalContextFor(volume));

  const uint64_t fileBytes = 16 << 20;
  std::vector<uint8_t> source(fileBytes, 0x5A), target(fileBytes);

  for (uint32_t piece : {4096u, 65536u, 1u << 20}) {
    const std::string size = std::to_string(piece >> 10) + " KiB";
    Compare(("sequential write, " + size + " appends").c_str(), fileBytes, 5,
            [&] {
              SimDriver::Handle h = driver.CreateFile(u"\\seq", FILE_OVERWRITE_IF);
              for (uint64_t at = 0; at < fileBytes; at += piece) {
                uint32_t done = 0;
                Check(driver.Write(h, source.data() + at, piece, -1, &done), "write");
              }
              driver.Close(h, true);
            },
            [&] {
              std::vector<uint8_t> file(fileBytes);
              for (uint64_t at = 0; at < fileBytes; at += piece)
                std::memcpy(file.data() + at, source.data() + at, piece);
            });
  }

  {
    SimDriver::Handle h = driver.CreateFile(u"\\stored");
    Check(driver.SetAllocationSize(h, static_cast<int64_t>(fileBytes)), "allocation");
    uint32_t done = 0;
    for (uint64_t at = 0; at < fileBytes; at += 1 << 20)
      Check(driver.Write(h, source.data() + at, 1 << 20, -1, &done), "write");
    const uint64_t data = reinterpret_cast<tfileitem*>(driver.Info(h).Context)->Data;
    for (uint32_t piece : {4096u, 65536u}) {
      const std::string size = std::to_string(piece >> 10) + " KiB";
      Compare(("sequential read, " + size + " pieces").c_str(), fileBytes, 5,
              [&] {
                for (uint64_t at = 0; at < fileBytes; at += piece) {
                  Check(driver.Read(h, target.data() + at, piece, static_cast<int64_t>(at), &done),
                        "read");
                }
              },
              [&] {
                for (uint64_t at = 0; at < fileBytes; at += piece)
                  Check(store.StoreRead(data + at, target.data() + at, piece), "store read");
              });
    }
    const auto reads = [&](bool systemClock) {
      os.systemClock = systemClock;
      for (uint64_t at = 0; at < fileBytes; at += 4096)
        Check(driver.Read(h, target.data() + at, 4096, static_cast<int64_t>(at), &done), "read");
      os.systemClock = false;
    };
    Compare(
        "clock per request, 4 KiB reads", fileBytes, 9, [&] { reads(true); },
        [&] { reads(false); });
    driver.Close(h, true);
  }

  for (int files : {100, 1000}) {
    std::vector<std::u16string> names;
    for (int i = 0; i < files; ++i)
      names.push_back(u"\\d\\file" + std::u16string(1, u'a' + i % 26) +
                      std::u16string(1, u'a' + i / 26 % 26) + std::u16string(1, u'a' + i / 676));
    driver.Close(driver.CreateDirectory(u"\\d"));
    Compare(("small files, " + std::to_string(files) + " in one directory").c_str(),
            static_cast<uint64_t>(files) * 4096, 5,
            [&] {
              for (const std::u16string& name : names) {
                SimDriver::Handle h = driver.CreateFile(name, FILE_OVERWRITE_IF);
                uint32_t done = 0;
                Check(driver.Write(h, source.data(), 4096, 0, &done), "write");
                driver.Close(h);
              }
            },
            [&] {
              std::unordered_map<std::u16string, std::vector<uint8_t>> map;
              for (const std::u16string& name : names)
                map[name].assign(source.begin(), source.begin() + 4096);
            });
    SimDriver::Handle d = driver.Open(u"\\d");
    driver.Close(d, true);
  }
  return 0;
}

}  // namespace
}  // namespace orbelune

int main() {
  return orbelune::Run();
}
