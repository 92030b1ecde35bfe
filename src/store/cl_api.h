// The OpenCL calls the store makes, and nothing more. The real runtime is
// loaded at run time (platform/opencl); a simulated one serves the tests
// (platform/sim). Handles are opaque pointers; results are OpenCL codes.
//
// Threads: the store sends the transfers of several requests at once (a
// direct read or write goes out with its cache lock let go), all on its one
// in-order queue, as OpenCL's enqueue calls allow; creations, releases and
// maps come from one thread at a time. Every implementation and every
// wrapper must take calls side by side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orbelune {

using ClPlatform = void*;
using ClDevice = void*;
using ClContext = void*;
using ClQueue = void*;
using ClBuffer = void*;

inline constexpr int32_t kClSuccess = 0;
inline constexpr int32_t kClDeviceNotFound = -1;
inline constexpr int32_t kClDeviceNotAvailable = -2;
inline constexpr int32_t kClOutOfResources = -5;
inline constexpr int32_t kClOutOfHostMemory = -6;
inline constexpr int32_t kClInvalidContext = -34;
inline constexpr int32_t kClInvalidCommandQueue = -36;
inline constexpr int32_t kClPlatformNotFoundKhr = -1001;
inline constexpr uint64_t kClDeviceTypeGpu = 1u << 2;
inline constexpr uint64_t kClDeviceTypeAll = 0xFFFFFFFFu;
inline constexpr uint32_t kClDeviceTypeInfo = 0x1000;  // the device's type bits, 8 bytes
inline constexpr uint32_t kClDeviceGlobalMemSize = 0x101F;
inline constexpr uint32_t kClDeviceHostUnifiedMemory = 0x1035;
inline constexpr uint32_t kClPlatformName = 0x0902;
inline constexpr uint64_t kClMemReadWrite = 1u << 0;
inline constexpr uint64_t kClMemAllocHostPtr = 1u << 4;

class ClApi {
 public:
  virtual ~ClApi() = default;

  virtual int32_t GetPlatformIDs(uint32_t num_entries, ClPlatform* platforms,
                                 uint32_t* num_platforms) = 0;
  virtual int32_t GetDeviceIDs(ClPlatform platform, uint64_t device_type, uint32_t num_entries,
                               ClDevice* devices, uint32_t* num_devices) = 0;
  virtual int32_t GetDeviceInfo(ClDevice device, uint32_t param, size_t size, void* value,
                                size_t* size_ret) = 0;
  virtual int32_t GetPlatformInfo(ClPlatform platform, uint32_t param, size_t size, void* value,
                                  size_t* size_ret) = 0;
  // One device, no properties, no callback.
  virtual ClContext CreateContext(ClDevice device, int32_t* errcode) = 0;
  virtual ClQueue CreateCommandQueue(ClContext context, ClDevice device, uint64_t properties,
                                     int32_t* errcode) = 0;
  // No host pointer.
  virtual ClBuffer CreateBuffer(ClContext context, uint64_t flags, size_t size,
                                int32_t* errcode) = 0;
  // Blocking transfers of any byte range inside one buffer: host to device,
  // device to host. No wait list; on return the bytes have arrived.
  virtual int32_t EnqueueWriteBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                                     const void* source) = 0;
  virtual int32_t EnqueueReadBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                                    void* destination) = 0;
  // Device-local, blocking like the transfers. The two ranges of a copy must
  // not overlap (they may lie in one buffer). A fill repeats a pattern of
  // pattern_size bytes (1, 2, 4, ... 128) over the range, which is a whole
  // number of patterns; a runtime without fills (OpenCL 1.1) writes the
  // pattern from host memory instead.
  virtual int32_t EnqueueCopyBuffer(ClQueue queue, ClBuffer source, ClBuffer destination,
                                    size_t source_offset, size_t destination_offset,
                                    size_t size) = 0;
  virtual int32_t EnqueueFillBuffer(ClQueue queue, ClBuffer buffer, const void* pattern,
                                    size_t pattern_size, size_t offset, size_t size) = 0;
  // A blocking map of a byte range for host reads and writes, and its end.
  // While a range is mapped no device command may touch it.
  virtual void* EnqueueMapBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                                 int32_t* errcode) = 0;
  virtual int32_t EnqueueUnmapMemObject(ClQueue queue, ClBuffer buffer, void* mapped) = 0;
  virtual int32_t ReleaseMemObject(ClBuffer buffer) = 0;
  virtual int32_t ReleaseCommandQueue(ClQueue queue) = 0;
  virtual int32_t ReleaseContext(ClContext context) = 0;
};

}  // namespace orbelune
