// libFuzzer target: the fuzz input is decoded into a sequence of requests
// through the callback table (creates with every disposition, writes and
// reads at offsets around the chunk size, end-of-file and allocation
// changes, renames, deletes, listings, closes, several handles at once,
// transfer faults, and unmounts that leave handles open). After every step
// the tree and store pass their consistency check, and every read of a file
// not touched by a fault returns the bytes a plain model of that file holds.
//
// Threads: libFuzzer calls LLVMFuzzerTestOneInput on one thread; each input
// gets a fresh volume.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/callbacks.h"
#include "fuzz_seams.h"
#include "platform/sim/sim_cl.h"
#include "platform/sim/sim_driver.h"
#include "platform/sim/sim_os.h"
#include "store/vram_store.h"
#include "tree/file_tree.h"
#include "tree/tree_check.h"

namespace orbelune {
namespace {

// Reads the input a byte at a time; zeros once it runs out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

const std::array<std::u16string_view, 12> kPaths = {
    u"\\a",       u"\\A",       u"\\b",   u"\\d",   u"\\D\\a", u"\\d\\e",
    u"\\d\\e\\f", u"\\d\\E\\F", u"\\c.x", u"\\C.X", u"\\",     u"\\d\\b"};

constexpr std::array<uint32_t, 6> kDispositions = {
    FILE_SUPERSEDE, FILE_OPEN, FILE_CREATE, FILE_OPEN_IF, FILE_OVERWRITE, FILE_OVERWRITE_IF};

// Offsets that matter to the layout: zero, the small-file limit, page
// edges, and both sides of the first chunk boundary. The chunk edges come
// last and least often: each file past them costs whole-chunk transfers.
constexpr std::array<int64_t, 16> kOffsets = {0,
                                              1,
                                              2,
                                              SmallFileLimit - 1,
                                              SmallFileLimit,
                                              SmallFileLimit + 1,
                                              4095,
                                              4096,
                                              65535,
                                              65536,
                                              100000,
                                              1 << 20,
                                              (1 << 20) + 1,
                                              3 << 20,
                                              static_cast<int64_t>(ChunkSize) - 5,
                                              static_cast<int64_t>(ChunkSize) + 3};

int64_t Offset(Input& in) {
  const uint8_t pick = in.Byte();
  const int64_t base = kOffsets[pick % kOffsets.size()];
  return base + (pick >= 128 ? in.Word() % 9000 : 0);
}

uint32_t Length(Input& in) {
  const uint8_t pick = in.Byte();
  if (pick < 200) return pick;
  return in.Word() % 20000;
}

struct Model {
  std::vector<uint8_t> bytes;
  bool known = true;  // false once a fault may have touched the file
};

class Run {
 public:
  Run() {
    StoreOptions options;
    // Two device buffers: five chunks for four cache slots, so a file past
    // the chunk boundary reaches the device.
    options.MaxDeviceBytes = 2 * ChunkSize;
    if (store_.SetUpStore(options) != SetupResult::kOk) Fail("store set-up");
    tree_.CoarseNow = 132000000000000000ULL;
    FillDriverOperations(&ops_);
    driver_ = std::make_unique<SimDriver>(ops_, GlobalContextFor(volume_));
  }
  ~Run() {
    driver_.reset();
    Check("after closing everything");
  }

  void Step(Input& in) {
    const uint8_t op = in.Byte();
    if (trace_) std::fprintf(stderr, "step %d: request %d\n", step_++, op % 13);
    switch (op % 13) {
      case 0:
      case 1:
        Create(in);
        break;
      case 2:
      case 3:
        Write(in);
        break;
      case 4:
        Read(in);
        break;
      case 5:
        Resize(in, false);
        break;
      case 6:
        Resize(in, true);
        break;
      case 7:
        Move(in);
        break;
      case 8:
        Delete(in);
        break;
      case 9:
        Close(in);
        break;
      case 10:
        Inspect(in);
        break;
      case 11:
        Fault(in);
        break;
      case 12:
        Remount();
        break;
    }
    Check("step");
  }

 private:
  SimDriver::Handle Slot(Input& in) {
    const SimDriver::Handle h = slots_[in.Byte() % slots_.size()];
    return h != 0 && driver_->IsOpen(h) ? h : 0;
  }
  tfileitem* ItemOf(SimDriver::Handle h) {
    return reinterpret_cast<tfileitem*>(driver_->Info(h).Context);
  }
  bool IsFile(SimDriver::Handle h) {
    tfileitem* item = ItemOf(h);
    return item != nullptr && item->Kind != fkDirectory;
  }

  void Check(const char* where) {
    std::string fault = CheckTree(tree_);
    if (!fault.empty()) Fail(std::string(where) + ": " + fault);
  }

  // Any fault that fired leaves every file's bytes uncertain: a failed
  // transfer, copy or fill belongs to whichever request caused it.
  void NoteFaults() {
    const uint64_t fired = cl_.Faults().Failed(ClCall::kEnqueueWriteBuffer) +
                           cl_.Faults().Failed(ClCall::kEnqueueReadBuffer) +
                           cl_.Faults().Failed(ClCall::kEnqueueCopyBuffer) +
                           cl_.Faults().Failed(ClCall::kEnqueueFillBuffer);
    if (fired != faultsSeen_) {
      faultsSeen_ = fired;
      for (auto& [item, model] : models_) model.known = false;
      faultsTaint_ = true;
    }
  }

  void Create(Input& in) {
    const size_t pathIndex = in.Byte() % kPaths.size();
    const std::u16string_view path = kPaths[pathIndex];
    const uint8_t flags = in.Byte();
    SimDriver::CreateArgs args;
    args.disposition = kDispositions[flags % kDispositions.size()];
    args.options = (flags & 0x10)   ? FILE_DIRECTORY_FILE
                   : (flags & 0x20) ? FILE_NON_DIRECTORY_FILE
                                    : 0;
    args.access = 0x001F01FF;
    SimDriver::Handle h = 0;
    const NTSTATUS status = driver_->Create(path, args, &h);
    NoteFaults();
    if (trace_) {
      std::fprintf(stderr, "  create %d disposition %u options %u slot %d: status %x\n",
                   static_cast<int>(pathIndex), args.disposition, args.options, (flags >> 6) % 4,
                   static_cast<unsigned>(status));
    }
    if (h == 0) return;
    const size_t slot = (flags >> 6) % slots_.size();
    if (slots_[slot] != 0 && driver_->IsOpen(slots_[slot])) driver_->Close(slots_[slot]);
    slots_[slot] = h;
    tfileitem* item = ItemOf(h);
    if (item == nullptr) Fail("an open handle without an item");
    if (item->Kind == fkDirectory) return;
    const bool created = status == STATUS_SUCCESS && args.disposition != FILE_OPEN &&
                         args.disposition != FILE_OVERWRITE;
    const bool emptied = args.disposition == FILE_OVERWRITE ||
                         args.disposition == FILE_OVERWRITE_IF ||
                         args.disposition == FILE_SUPERSEDE;
    if (created || emptied) {
      models_[item] = Model{};
    } else if (!models_.count(item)) {
      Fail("an existing file opened that the model never saw created");
    }
    if (!faultsTaint_) CompareSize(h);
  }

  void CompareSize(SimDriver::Handle h) {
    const Model& model = models_[ItemOf(h)];
    BY_HANDLE_FILE_INFORMATION info{};
    if (driver_->GetInfo(h, &info) != STATUS_SUCCESS) Fail("file information");
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size != model.bytes.size()) {
      Fail("size " + std::to_string(size) + " where the model has " +
           std::to_string(model.bytes.size()));
    }
  }

  void Write(Input& in) {
    const SimDriver::Handle h = Slot(in);
    const uint8_t flags = in.Byte();
    int64_t offset = Offset(in);
    const uint32_t length = Length(in);
    if (h == 0) return;
    std::vector<uint8_t> data(length);
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(flags * 31 + i * 7 + 1);
    const bool paging = (flags & 3) == 1;
    const bool toEnd = (flags & 3) == 2;
    uint32_t done = 0;
    const NTSTATUS status = driver_->Write(h, data.data(), length, offset, &done, paging, toEnd);
    NoteFaults();
    if (trace_) {
      std::fprintf(stderr, "  write %u at %lld (flags %d): status %x, %u bytes\n", length,
                   static_cast<long long>(offset), flags & 3, static_cast<unsigned>(status), done);
    }
    if (!IsFile(h)) {
      if (status == STATUS_SUCCESS) Fail("a write to a directory succeeded");
      return;
    }
    Model& model = models_[ItemOf(h)];
    if (status != STATUS_SUCCESS) {
      if (status != STATUS_DISK_FULL && status != STATUS_IO_DEVICE_ERROR &&
          status != STATUS_INSUFFICIENT_RESOURCES) {
        Fail("write answered " + std::to_string(status));
      }
      // A failed transfer may have landed in part.
      if (status == STATUS_IO_DEVICE_ERROR) model.known = false;
      if (model.known) CompareSize(h);
      return;
    }
    if (toEnd) offset = static_cast<int64_t>(model.bytes.size());
    uint64_t n = length;
    const uint64_t size = model.bytes.size();
    if (paging) {
      n = static_cast<uint64_t>(offset) < size ? std::min<uint64_t>(n, size - offset) : 0;
    } else if (offset + n > size) {
      model.bytes.resize(offset + n, 0);
    }
    if (done != n) Fail("write reported " + std::to_string(done) + " of " + std::to_string(n));
    if (n > 0) std::memcpy(model.bytes.data() + offset, data.data(), n);
  }

  void Read(Input& in) {
    const SimDriver::Handle h = Slot(in);
    const int64_t offset = Offset(in);
    const uint32_t length = Length(in);
    if (h == 0) return;
    std::vector<uint8_t> got(length, 0xEE);
    uint32_t done = 0;
    const NTSTATUS status = driver_->Read(h, got.data(), length, offset, &done);
    NoteFaults();
    if (trace_) {
      std::fprintf(stderr, "  read %u at %lld: status %x, %u bytes\n", length,
                   static_cast<long long>(offset), static_cast<unsigned>(status), done);
    }
    if (!IsFile(h)) {
      if (status == STATUS_SUCCESS && done != 0) Fail("a directory read returned bytes");
      return;
    }
    const Model& model = models_[ItemOf(h)];
    if (!model.known || faultsTaint_) return;
    const uint64_t size = model.bytes.size();
    const uint64_t want =
        static_cast<uint64_t>(offset) < size ? std::min<uint64_t>(length, size - offset) : 0;
    if (status != STATUS_SUCCESS) {
      // Nothing to read, at the end or for a zero length, answers end of file.
      if (want == 0 && status == STATUS_END_OF_FILE) return;
      Fail("read answered " + std::to_string(status));
    }
    if (done != want) Fail("read returned " + std::to_string(done) + " of " + std::to_string(want));
    if (want > 0 && std::memcmp(got.data(), model.bytes.data() + offset, want) != 0) {
      Fail("read bytes differ from what was written at " + std::to_string(offset));
    }
  }

  void Resize(Input& in, bool allocation) {
    const SimDriver::Handle h = Slot(in);
    const int64_t length = Offset(in);
    if (h == 0) return;
    const NTSTATUS status =
        allocation ? driver_->SetAllocationSize(h, length) : driver_->SetEndOfFile(h, length);
    NoteFaults();
    if (!IsFile(h)) return;
    Model& model = models_[ItemOf(h)];
    if (status != STATUS_SUCCESS) {
      if (status == STATUS_IO_DEVICE_ERROR) model.known = false;
      if (model.known && !faultsTaint_) CompareSize(h);
      return;
    }
    // An allocation below the end cuts the file; one above changes no byte.
    if (!allocation || static_cast<uint64_t>(length) < model.bytes.size()) {
      model.bytes.resize(static_cast<uint64_t>(length), 0);
    }
    if (!faultsTaint_) CompareSize(h);
  }

  void Move(Input& in) {
    const SimDriver::Handle h = Slot(in);
    const std::u16string_view to = kPaths[in.Byte() % kPaths.size()];
    const bool replace = in.Byte() & 1;
    if (h == 0) return;
    const NTSTATUS status = driver_->Move(h, to, replace);
    NoteFaults();
    (void)status;
  }

  void Delete(Input& in) {
    const SimDriver::Handle h = Slot(in);
    if (h == 0) return;
    const NTSTATUS status = IsFile(h) ? driver_->DeleteFile(h) : driver_->DeleteDirectory(h);
    driver_->Close(h, status == STATUS_SUCCESS);
    NoteFaults();
  }

  void Close(Input& in) {
    const SimDriver::Handle h = Slot(in);
    if (h == 0) return;
    driver_->Close(h);
    NoteFaults();
  }

  void Inspect(Input& in) {
    const SimDriver::Handle h = Slot(in);
    if (h == 0) return;
    if (IsFile(h)) {
      driver_->Flush(h);
      NoteFaults();
      if (models_[ItemOf(h)].known && !faultsTaint_) CompareSize(h);
    } else {
      std::vector<WIN32_FIND_DATAW> entries;
      driver_->FindFiles(h, &entries);
    }
  }

  // The next few transfers of one kind fail, as a lost device would.
  void Fault(Input& in) {
    const uint8_t pick = in.Byte();
    // Bit 7 picks the device-local commands (copies, fills), bit 0 the kind.
    const ClCall call = (pick & 0x80)
                            ? ((pick & 1) ? ClCall::kEnqueueFillBuffer : ClCall::kEnqueueCopyBuffer)
                        : (pick & 1) ? ClCall::kEnqueueReadBuffer
                                     : ClCall::kEnqueueWriteBuffer;
    cl_.Faults().FailNth(call, 1 + (pick >> 1) % 4, -5, 1 + (pick >> 4) % 2);
  }

  // An unmount as the driver library makes it: the handles still open get
  // no Cleanup or CloseFile, and the program gives back what they held.
  void Remount() {
    driver_->Unmount(SimDriver::OpenHandlesAtUnmount::kLeftOpen);
    tree_.ReleaseEveryHandle();
    driver_ = std::make_unique<SimDriver>(ops_, GlobalContextFor(volume_));
    slots_.fill(0);
  }

  SimCl sim_{{SimPlatform{"Sim Platform", {SimDevice{}}}}};
  FaultyCl cl_{sim_};
  FastSlotOs os_;
  QuietView view_;
  VramStore store_{cl_, os_, view_};
  FileTree tree_{store_, os_};
  Volume volume_{tree_};
  DOKAN_OPERATIONS ops_{};
  std::unique_ptr<SimDriver> driver_;
  std::array<SimDriver::Handle, 4> slots_{};
  std::map<tfileitem*, Model> models_;
  uint64_t faultsSeen_ = 0;
  bool faultsTaint_ = false;
  // ORBELUNE_FUZZ_TRACE=1 prints each request, to read a crash input.
  const bool trace_ = std::getenv("ORBELUNE_FUZZ_TRACE") != nullptr;
  int step_ = 0;
};

}  // namespace
}  // namespace orbelune

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orbelune::Input in(data, size);
  orbelune::Run run;
  // Bounded so that one input cannot run for long.
  for (int steps = 0; steps < 200 && !in.Empty(); ++steps) run.Step(in);
  return 0;
}
