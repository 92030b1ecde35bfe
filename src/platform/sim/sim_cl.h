// A simulated OpenCL runtime for tests: any list of platforms and devices,
// with buffers in host memory. It counts the bytes its commands move, so that
// tests and benchmarks can show what would cross the bus to a real device.
// A mapped buffer refuses every device command (CL_INVALID_OPERATION), so a
// store that keeps its buffers mapped shows any command it still sends.
// It can also lose the device as a driver reset does: LoseDevice (every
// command and creation fails with a chosen code from a chosen moment) and
// LoseContents (commands go on succeeding, but every buffer's bytes are
// gone). Other faults come from
// FaultyCl, a fault plan put in front of any runtime (this one or the real one), so that one test
// suite can fail any call, including any single transfer, on both.
//
// Threads: a store sends transfers from several threads at once (see
// cl_api.h). SimCl takes every call under a lock of its own, so its objects,
// its planned loss and its byte counts stay exact; the plan keeps its counts
// and rules under its own lock and holds none while FaultyCl forwards a call,
// so the runtime behind it (this one or the real one) still sees calls side
// by side. Tests set BufferLimit, and read or reset Moved, while no command
// runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "store/cl_api.h"

namespace orbelune {

enum class ClCall {
  kGetPlatformIDs,
  kGetDeviceIDs,
  kGetDeviceInfo,
  kGetPlatformInfo,
  kCreateContext,
  kCreateCommandQueue,
  kCreateBuffer,
  kEnqueueWriteBuffer,
  kEnqueueReadBuffer,
  kReleaseMemObject,
  kReleaseCommandQueue,
  kReleaseContext,
  kEnqueueCopyBuffer,
  kEnqueueFillBuffer,
  kEnqueueMapBuffer,
  kEnqueueUnmapMemObject,
};
inline constexpr int kClCallKinds = 16;

// Counts calls per kind and decides which of them fail.
class ClFaultPlan {
 public:
  // Calls number nth .. nth + times - 1 of `call`, counted from now (1 is the
  // next one), answer `code`.
  void FailNth(ClCall call, uint64_t nth, int32_t code, uint64_t times = 1);
  // Every call of `call` from now on answers `code`, until Clear().
  void FailAlways(ClCall call, int32_t code);
  void Clear();
  // Counts one call of `call`; the code it must answer (kClSuccess: go on).
  int32_t Next(ClCall call);
  uint64_t Calls(ClCall call) const;
  uint64_t Failed(ClCall call) const;

 private:
  mutable std::mutex lock_;  // guards everything below
  struct Rule {
    uint64_t first, last;  // call numbers, inclusive
    int32_t code;
  };
  std::vector<Rule> rules_[kClCallKinds];
  uint64_t calls_[kClCallKinds] = {};
  uint64_t failed_[kClCallKinds] = {};
};

struct SimDevice {
  std::string name = "Sim GPU";
  uint64_t type = kClDeviceTypeGpu;
  uint64_t memory = 8589934592;
  bool hostUnified = false;
};

struct SimPlatform {
  std::string name = "Sim Platform";
  std::vector<SimDevice> devices;
};

class SimCl : public ClApi {
 public:
  explicit SimCl(std::vector<SimPlatform> platforms);
  ~SimCl() override;

  // CreateBuffer answers kClOutOfResources once this many buffers live; -1: no limit.
  int64_t BufferLimit = -1;

  // Bytes moved by successful commands: host to device (writes), device to
  // host (reads), and inside the device (copies and fills). On a device that
  // does not share host memory, a map moves its range to the host and an
  // unmap moves it back; on one that does, they move nothing.
  struct Traffic {
    uint64_t toDevice = 0, toHost = 0, onDevice = 0;
    uint64_t Bus() const { return toDevice + toHost; }
  };
  Traffic Moved;

  // From the (afterCommands + 1)th command or creation on, every object
  // living then answers `code` for good, and creations answer it until
  // RestoreDevice. Releases still release, so nothing leaks.
  void LoseDevice(int32_t code, uint64_t afterCommands = 0);
  // The device works again: new objects work, those lost stay lost.
  void RestoreDevice();
  bool DeviceLost() const;
  // Every live buffer's bytes are replaced now; commands still succeed.
  void LoseContents();

  size_t LiveBuffers() const;
  size_t LiveQueues() const;
  size_t LiveContexts() const;
  size_t LiveMappings() const;
  const SimDevice* DeviceOf(ClDevice device) const { return static_cast<SimDevice*>(device); }

  int32_t GetPlatformIDs(uint32_t num_entries, ClPlatform* platforms,
                         uint32_t* num_platforms) override;
  int32_t GetDeviceIDs(ClPlatform platform, uint64_t device_type, uint32_t num_entries,
                       ClDevice* devices, uint32_t* num_devices) override;
  int32_t GetDeviceInfo(ClDevice device, uint32_t param, size_t size, void* value,
                        size_t* size_ret) override;
  int32_t GetPlatformInfo(ClPlatform platform, uint32_t param, size_t size, void* value,
                          size_t* size_ret) override;
  ClContext CreateContext(ClDevice device, int32_t* errcode) override;
  ClQueue CreateCommandQueue(ClContext context, ClDevice device, uint64_t properties,
                             int32_t* errcode) override;
  ClBuffer CreateBuffer(ClContext context, uint64_t flags, size_t size, int32_t* errcode) override;
  int32_t EnqueueWriteBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                             const void* source) override;
  int32_t EnqueueReadBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                            void* destination) override;
  int32_t EnqueueCopyBuffer(ClQueue queue, ClBuffer source, ClBuffer destination,
                            size_t source_offset, size_t destination_offset, size_t size) override;
  int32_t EnqueueFillBuffer(ClQueue queue, ClBuffer buffer, const void* pattern,
                            size_t pattern_size, size_t offset, size_t size) override;
  void* EnqueueMapBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                         int32_t* errcode) override;
  int32_t EnqueueUnmapMemObject(ClQueue queue, ClBuffer buffer, void* mapped) override;
  int32_t ReleaseMemObject(ClBuffer buffer) override;
  int32_t ReleaseCommandQueue(ClQueue queue) override;
  int32_t ReleaseContext(ClContext context) override;

 private:
  struct Buffer;
  struct Context {
    ClDevice device;
  };
  struct Mapping {
    Buffer* buffer;
    size_t size;
  };
  uint8_t* Bytes(Buffer* buffer);
  // The buffer when queue and buffer are live and the range lies inside it.
  Buffer* Target(ClQueue queue, ClBuffer buffer, size_t offset, size_t size);
  // A command's target: kClSuccess, or why the command is refused.
  int32_t CommandTarget(ClQueue queue, ClBuffer buffer, size_t offset, size_t size, Buffer** out);
  bool SharesHostMemory(ClQueue queue) const;
  // Counts a command or creation towards a planned loss: the code it must
  // answer for the objects it names (null: none), kClSuccess to go on.
  int32_t Gate(const void* a = nullptr, const void* b = nullptr, const void* c = nullptr);
  bool Creating() const { return lostCode_ != kClSuccess && lossIn_ == 0 && !restored_; }

  std::vector<SimPlatform> platforms_;  // fixed at construction
  // Guards everything below, and Moved; held by every call that touches
  // them, for the whole call (commands run one at a time, as on one queue).
  mutable std::mutex lock_;
  std::set<void*> contexts_, queues_, buffers_;
  std::map<void*, Mapping> mappings_;  // by mapped address
  int32_t lostCode_ = kClSuccess;
  uint64_t lossIn_ = 0;  // commands left before a planned loss
  bool restored_ = false;
  std::set<const void*> dead_;  // objects that lived when the device was lost
};

// Forwards every call to `inner`, except those the plan fails. A failed
// transfer, copy or fill leaves half of its target overwritten, as a broken
// one may; a failed map maps nothing.
// Unmaps and releases are counted but always forwarded, so nothing real leaks.
class FaultyCl : public ClApi {
 public:
  explicit FaultyCl(ClApi& inner) : inner_(inner) {}
  ClFaultPlan& Faults() { return faults_; }
  // Bytes of the host-device transfers forwarded and answered with success,
  // so a benchmark on a real runtime can count what crosses the bus.
  uint64_t TransferredBytes() const { return transferred_.load(std::memory_order_relaxed); }

  int32_t GetPlatformIDs(uint32_t num_entries, ClPlatform* platforms,
                         uint32_t* num_platforms) override;
  int32_t GetDeviceIDs(ClPlatform platform, uint64_t device_type, uint32_t num_entries,
                       ClDevice* devices, uint32_t* num_devices) override;
  int32_t GetDeviceInfo(ClDevice device, uint32_t param, size_t size, void* value,
                        size_t* size_ret) override;
  int32_t GetPlatformInfo(ClPlatform platform, uint32_t param, size_t size, void* value,
                          size_t* size_ret) override;
  ClContext CreateContext(ClDevice device, int32_t* errcode) override;
  ClQueue CreateCommandQueue(ClContext context, ClDevice device, uint64_t properties,
                             int32_t* errcode) override;
  ClBuffer CreateBuffer(ClContext context, uint64_t flags, size_t size, int32_t* errcode) override;
  int32_t EnqueueWriteBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                             const void* source) override;
  int32_t EnqueueReadBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                            void* destination) override;
  int32_t EnqueueCopyBuffer(ClQueue queue, ClBuffer source, ClBuffer destination,
                            size_t source_offset, size_t destination_offset, size_t size) override;
  int32_t EnqueueFillBuffer(ClQueue queue, ClBuffer buffer, const void* pattern,
                            size_t pattern_size, size_t offset, size_t size) override;
  void* EnqueueMapBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                         int32_t* errcode) override;
  int32_t EnqueueUnmapMemObject(ClQueue queue, ClBuffer buffer, void* mapped) override;
  int32_t ReleaseMemObject(ClBuffer buffer) override;
  int32_t ReleaseCommandQueue(ClQueue queue) override;
  int32_t ReleaseContext(ClContext context) override;

 private:
  ClApi& inner_;
  ClFaultPlan faults_;
  std::atomic<uint64_t> transferred_{0};
};

}  // namespace orbelune
