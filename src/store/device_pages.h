// The pages of device buffers that commands have written, counted on the
// way to the runtime. A device without memory of its own (a CPU runtime)
// keeps its buffers in the process's memory, and a page becomes resident
// there when it is first written and stays so while its buffer lives; the
// count separates those pages from the rest of the process's memory in the
// status report. Reads leave pages as they are: an untouched page reads as
// zeros without being made resident.
//
// Threads: commands come from several of the store's threads at once (see
// cl_api.h), the count is read by the main thread; the page maps are
// locked, the total is atomic.
#pragma once

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "store/cl_api.h"

namespace orbelune {

class DevicePageMeter : public ClApi {
 public:
  explicit DevicePageMeter(ClApi& inner) : inner_(inner) {}

  static constexpr uint64_t kPageBytes = 4096;
  // Whole pages ever written in the buffers that live now.
  uint64_t WrittenBytes() const { return pages_.load(std::memory_order_relaxed) * kPageBytes; }

  int32_t GetPlatformIDs(uint32_t num_entries, ClPlatform* platforms,
                         uint32_t* num_platforms) override {
    return inner_.GetPlatformIDs(num_entries, platforms, num_platforms);
  }
  int32_t GetDeviceIDs(ClPlatform platform, uint64_t device_type, uint32_t num_entries,
                       ClDevice* devices, uint32_t* num_devices) override {
    return inner_.GetDeviceIDs(platform, device_type, num_entries, devices, num_devices);
  }
  int32_t GetDeviceInfo(ClDevice device, uint32_t param, size_t size, void* value,
                        size_t* size_ret) override {
    return inner_.GetDeviceInfo(device, param, size, value, size_ret);
  }
  int32_t GetPlatformInfo(ClPlatform platform, uint32_t param, size_t size, void* value,
                          size_t* size_ret) override {
    return inner_.GetPlatformInfo(platform, param, size, value, size_ret);
  }
  ClContext CreateContext(ClDevice device, int32_t* errcode) override {
    return inner_.CreateContext(device, errcode);
  }
  ClQueue CreateCommandQueue(ClContext context, ClDevice device, uint64_t properties,
                             int32_t* errcode) override {
    return inner_.CreateCommandQueue(context, device, properties, errcode);
  }
  ClBuffer CreateBuffer(ClContext context, uint64_t flags, size_t size, int32_t* errcode) override {
    return inner_.CreateBuffer(context, flags, size, errcode);
  }
  int32_t EnqueueWriteBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                             const void* source) override;
  int32_t EnqueueReadBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                            void* destination) override {
    return inner_.EnqueueReadBuffer(queue, buffer, offset, size, destination);
  }
  int32_t EnqueueCopyBuffer(ClQueue queue, ClBuffer source, ClBuffer destination,
                            size_t source_offset, size_t destination_offset, size_t size) override;
  int32_t EnqueueFillBuffer(ClQueue queue, ClBuffer buffer, const void* pattern,
                            size_t pattern_size, size_t offset, size_t size) override;
  // Bytes written through a mapping pass no command; the status report
  // measures mapped buffers by their resident pages instead.
  void* EnqueueMapBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                         int32_t* errcode) override {
    return inner_.EnqueueMapBuffer(queue, buffer, offset, size, errcode);
  }
  int32_t EnqueueUnmapMemObject(ClQueue queue, ClBuffer buffer, void* mapped) override {
    return inner_.EnqueueUnmapMemObject(queue, buffer, mapped);
  }
  int32_t ReleaseMemObject(ClBuffer buffer) override;
  int32_t ReleaseCommandQueue(ClQueue queue) override { return inner_.ReleaseCommandQueue(queue); }
  int32_t ReleaseContext(ClContext context) override { return inner_.ReleaseContext(context); }

 private:
  // Counted whether or not the command succeeded: a failed one may have
  // written part of its range.
  void Written(ClBuffer buffer, size_t offset, size_t size);

  ClApi& inner_;
  std::mutex lock_;
  // One bit a page, per buffer, and the pages set in it.
  struct Pages {
    std::vector<uint64_t> bits;
    uint64_t count = 0;
  };
  std::unordered_map<ClBuffer, Pages> buffers_;
  std::atomic<uint64_t> pages_{0};
};

}  // namespace orbelune
