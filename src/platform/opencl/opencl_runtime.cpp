/*
 * Reaches OpenCL through a library loaded at run time, so the program starts on machines that have
 * none. The constructor looks up the entry points by name and keeps them if the required ones are
 * there; the methods then forward to them, or answer with an error code when the load failed.
 * Transfers ask the runtime to block, while copies, fills and unmaps wait on their own event in
 * Finish, so a successful return means the work is done. The one optional entry point, the buffer
 * fill, has a substitute built from host writes.
 */
#include "platform/opencl/opencl_runtime.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orbelune {

namespace {

#ifdef _WIN32
// The convention must match the runtime's: on 32-bit Windows, a call through a pointer of another
// convention leaves the stack unbalanced.
#define ORBELUNE_CL_CALL __stdcall
constexpr const char* kDefaultLibrary = "OpenCL.dll";
#else
#define ORBELUNE_CL_CALL
// The versioned name is the one a runtime package installs; the bare libOpenCL.so often comes with
// development packages alone.
constexpr const char* kDefaultLibrary = "libOpenCL.so.1";
#endif

// Besides being OpenCL's own code, this is what most calls here return when no runtime was loaded,
// so a caller cannot tell the two apart by the code.
constexpr int32_t kClInvalidValue = -30;
constexpr uint32_t kClTrue = 1;
constexpr uint64_t kClMapReadWrite = 0x3;  // CL_MAP_READ | CL_MAP_WRITE

// The runtime's entry points, typed from the OpenCL 1.x C interface.
using Notify = void(ORBELUNE_CL_CALL*)(const char*, const void*, size_t, void*);
using GetPlatformIDsFn = int32_t(ORBELUNE_CL_CALL*)(uint32_t, void**, uint32_t*);
using GetDeviceIDsFn = int32_t(ORBELUNE_CL_CALL*)(void*, uint64_t, uint32_t, void**, uint32_t*);
using GetInfoFn = int32_t(ORBELUNE_CL_CALL*)(void*, uint32_t, size_t, void*, size_t*);
using CreateContextFn = void*(ORBELUNE_CL_CALL*)(const intptr_t*, uint32_t, void* const*, Notify,
                                                 void*, int32_t*);
using CreateQueueFn = void*(ORBELUNE_CL_CALL*)(void*, void*, uint64_t, int32_t*);
using CreateBufferFn = void*(ORBELUNE_CL_CALL*)(void*, uint64_t, size_t, void*, int32_t*);
using EnqueueWriteFn = int32_t(ORBELUNE_CL_CALL*)(void*, void*, uint32_t, size_t, size_t,
                                                  const void*, uint32_t, const void*, void*);
using EnqueueReadFn = int32_t(ORBELUNE_CL_CALL*)(void*, void*, uint32_t, size_t, size_t, void*,
                                                 uint32_t, const void*, void*);
using EnqueueCopyFn = int32_t(ORBELUNE_CL_CALL*)(void*, void*, void*, size_t, size_t, size_t,
                                                 uint32_t, const void*, void**);
using EnqueueFillFn = int32_t(ORBELUNE_CL_CALL*)(void*, void*, const void*, size_t, size_t, size_t,
                                                 uint32_t, const void*, void**);
using EnqueueMapFn = void*(ORBELUNE_CL_CALL*)(void*, void*, uint32_t, uint64_t, size_t, size_t,
                                              uint32_t, const void*, void**, int32_t*);
using EnqueueUnmapFn = int32_t(ORBELUNE_CL_CALL*)(void*, void*, void*, uint32_t, const void*,
                                                  void**);
using WaitForEventsFn = int32_t(ORBELUNE_CL_CALL*)(uint32_t, void* const*);
using ReleaseFn = int32_t(ORBELUNE_CL_CALL*)(void*);

// The signatures are written by hand and nothing checks them against the library: a wrong
// parameter type here still compiles and fails at the call.
struct Entries {
  GetPlatformIDsFn getPlatformIDs = nullptr;
  GetDeviceIDsFn getDeviceIDs = nullptr;
  GetInfoFn getDeviceInfo = nullptr;
  GetInfoFn getPlatformInfo = nullptr;
  CreateContextFn createContext = nullptr;
  CreateQueueFn createCommandQueue = nullptr;
  CreateBufferFn createBuffer = nullptr;
  EnqueueWriteFn enqueueWriteBuffer = nullptr;
  EnqueueReadFn enqueueReadBuffer = nullptr;
  EnqueueCopyFn enqueueCopyBuffer = nullptr;
  EnqueueFillFn enqueueFillBuffer = nullptr;  // OpenCL 1.2; null on older runtimes
  EnqueueMapFn enqueueMapBuffer = nullptr;
  EnqueueUnmapFn enqueueUnmapMemObject = nullptr;
  WaitForEventsFn waitForEvents = nullptr;
  ReleaseFn releaseEvent = nullptr;
  ReleaseFn releaseMemObject = nullptr;
  ReleaseFn releaseCommandQueue = nullptr;
  ReleaseFn releaseContext = nullptr;
};

// Bytes of host pattern per write when a runtime has no fill of its own.
constexpr size_t kFillPiece = size_t{1} << 20;

// Writes *fn even when the symbol is missing, so an optional entry reads as null afterwards and a
// required one stops the && chain in the constructor.
template <typename Fn>
bool Resolve(LibraryLoader& loader, void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(loader.Symbol(library, name));
  return *fn != nullptr;
}

// The library stays loaded to the end of the process: the runtime may keep
// threads of its own that outlive our last call into it.
class OpenClRuntime : public ClApi {
 public:
  // A failed load does not throw here: it leaves ready_ false, and the object stays usable,
  // answering its calls with errors.
  OpenClRuntime(LibraryLoader& loader, const char* name) {
    void* library = loader.Load(name);
    if (library == nullptr) return;
    Entries e;
    ready_ = Resolve(loader, library, "clGetPlatformIDs", &e.getPlatformIDs) &&
             Resolve(loader, library, "clGetDeviceIDs", &e.getDeviceIDs) &&
             Resolve(loader, library, "clGetDeviceInfo", &e.getDeviceInfo) &&
             Resolve(loader, library, "clGetPlatformInfo", &e.getPlatformInfo) &&
             Resolve(loader, library, "clCreateContext", &e.createContext) &&
             Resolve(loader, library, "clCreateCommandQueue", &e.createCommandQueue) &&
             Resolve(loader, library, "clCreateBuffer", &e.createBuffer) &&
             Resolve(loader, library, "clEnqueueWriteBuffer", &e.enqueueWriteBuffer) &&
             Resolve(loader, library, "clEnqueueReadBuffer", &e.enqueueReadBuffer) &&
             Resolve(loader, library, "clEnqueueCopyBuffer", &e.enqueueCopyBuffer) &&
             Resolve(loader, library, "clEnqueueMapBuffer", &e.enqueueMapBuffer) &&
             Resolve(loader, library, "clEnqueueUnmapMemObject", &e.enqueueUnmapMemObject) &&
             Resolve(loader, library, "clWaitForEvents", &e.waitForEvents) &&
             Resolve(loader, library, "clReleaseEvent", &e.releaseEvent) &&
             Resolve(loader, library, "clReleaseMemObject", &e.releaseMemObject) &&
             Resolve(loader, library, "clReleaseCommandQueue", &e.releaseCommandQueue) &&
             Resolve(loader, library, "clReleaseContext", &e.releaseContext);
    // Kept out of the chain above and its result dropped, because a runtime without this entry is
    // still accepted.
    Resolve(loader, library, "clEnqueueFillBuffer", &e.enqueueFillBuffer);
    // The table is taken over whole or not at all. Once ready_ is true, the fill is the one
    // pointer that may be null, which is why the other methods test ready_ alone.
    if (ready_) cl_ = e;
  }

  int32_t GetPlatformIDs(uint32_t n, ClPlatform* platforms, uint32_t* count) override {
    // A missing library gets the code an OpenCL loader gives when it finds no platform, so callers
    // can treat both cases alike.
    return ready_ ? cl_.getPlatformIDs(n, platforms, count) : kClPlatformNotFoundKhr;
  }
  int32_t GetDeviceIDs(ClPlatform platform, uint64_t type, uint32_t n, ClDevice* devices,
                       uint32_t* count) override {
    return ready_ ? cl_.getDeviceIDs(platform, type, n, devices, count) : kClInvalidValue;
  }
  int32_t GetDeviceInfo(ClDevice device, uint32_t param, size_t size, void* value,
                        size_t* size_ret) override {
    return ready_ ? cl_.getDeviceInfo(device, param, size, value, size_ret) : kClInvalidValue;
  }
  int32_t GetPlatformInfo(ClPlatform platform, uint32_t param, size_t size, void* value,
                          size_t* size_ret) override {
    return ready_ ? cl_.getPlatformInfo(platform, param, size, value, size_ret) : kClInvalidValue;
  }
  ClContext CreateContext(ClDevice device, int32_t* errcode) override {
    // The address of the parameter serves as a device list of one entry. No notify callback is
    // registered, so errors come back through return codes alone.
    if (ready_) return cl_.createContext(nullptr, 1, &device, nullptr, nullptr, errcode);
    if (errcode) *errcode = kClInvalidValue;
    return nullptr;
  }
  ClQueue CreateCommandQueue(ClContext context, ClDevice device, uint64_t properties,
                             int32_t* errcode) override {
    if (ready_) return cl_.createCommandQueue(context, device, properties, errcode);
    if (errcode) *errcode = kClInvalidValue;
    return nullptr;
  }
  ClBuffer CreateBuffer(ClContext context, uint64_t flags, size_t size, int32_t* errcode) override {
    // No host pointer is passed, so flags that need one, such as CL_MEM_COPY_HOST_PTR, make the
    // runtime refuse the call.
    if (ready_) return cl_.createBuffer(context, flags, size, nullptr, errcode);
    if (errcode) *errcode = kClInvalidValue;
    return nullptr;
  }
  int32_t EnqueueWriteBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                             const void* source) override {
    if (!ready_) return kClInvalidValue;
    // Because the write blocks, the caller may reuse or free the source as soon as this returns.
    return cl_.enqueueWriteBuffer(queue, buffer, kClTrue, offset, size, source, 0, nullptr,
                                  nullptr);
  }
  int32_t EnqueueReadBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                            void* destination) override {
    if (!ready_) return kClInvalidValue;
    return cl_.enqueueReadBuffer(queue, buffer, kClTrue, offset, size, destination, 0, nullptr,
                                 nullptr);
  }
  int32_t EnqueueCopyBuffer(ClQueue queue, ClBuffer source, ClBuffer destination,
                            size_t source_offset, size_t destination_offset, size_t size) override {
    if (!ready_) return kClInvalidValue;
    void* event = nullptr;
    const int32_t code = cl_.enqueueCopyBuffer(queue, source, destination, source_offset,
                                               destination_offset, size, 0, nullptr, &event);
    return Finish(code, event);
  }
  int32_t EnqueueFillBuffer(ClQueue queue, ClBuffer buffer, const void* pattern,
                            size_t pattern_size, size_t offset, size_t size) override {
    // The zero test must come first, as it keeps the remainder from dividing by zero. A size that
    // would cut the last pattern short is refused: 10 bytes with a 4-byte pattern, for example.
    if (!ready_ || pattern_size == 0 || size % pattern_size != 0) return kClInvalidValue;
    if (cl_.enqueueFillBuffer != nullptr) {
      void* event = nullptr;
      const int32_t code = cl_.enqueueFillBuffer(queue, buffer, pattern, pattern_size, offset, size,
                                                 0, nullptr, &event);
      return Finish(code, event);
    }
    // No device fill: the pattern crosses from host memory, a piece at a time.
    std::vector<unsigned char> piece(std::min(size, kFillPiece - kFillPiece % pattern_size));
    // The piece is trimmed to whole patterns so that each write starts at the beginning of one.
    // With a 12-byte pattern, 1048576 % 12 is 4, so a large fill uses pieces of 1048572 bytes.
    for (size_t at = 0; at < piece.size(); at += pattern_size)
      std::memcpy(piece.data() + at, pattern, pattern_size);
    // A size of 0 skips the loop and succeeds without a write.
    for (size_t done = 0; done < size;) {
      // The last write may be shorter. Filling 3000000 bytes with a 16-byte pattern takes two
      // writes of 1048576 bytes and one of 902848.
      const size_t n = std::min(piece.size(), size - done);
      const int32_t code = cl_.enqueueWriteBuffer(queue, buffer, kClTrue, offset + done, n,
                                                  piece.data(), 0, nullptr, nullptr);
      // Pieces written before the failure stay in the buffer, so after an error its content is
      // part old, part pattern.
      if (code != kClSuccess) return code;
      done += n;
    }
    return kClSuccess;
  }
  void* EnqueueMapBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                         int32_t* errcode) override {
    if (ready_) {
      // With an event asked for and released, as for every other command:
      // a runtime may keep the internal event of a command that has none.
      void* event = nullptr;
      int32_t code = kClSuccess;
      void* mapped = cl_.enqueueMapBuffer(queue, buffer, kClTrue, kClMapReadWrite, offset, size, 0,
                                          nullptr, &event, &code);
      // A failed map leaves its error in code, which Finish hands back without touching the event.
      // Otherwise code becomes the result of the wait, and the pointer is given out only if that
      // succeeded.
      code = Finish(code, event);
      if (errcode) *errcode = code;
      return code == kClSuccess ? mapped : nullptr;
    }
    if (errcode) *errcode = kClInvalidValue;
    return nullptr;
  }
  int32_t EnqueueUnmapMemObject(ClQueue queue, ClBuffer buffer, void* mapped) override {
    if (!ready_) return kClInvalidValue;
    void* event = nullptr;
    // Waiting here means that, on success, what the host wrote through the mapping belongs to the
    // buffer before the caller enqueues its next command.
    return Finish(cl_.enqueueUnmapMemObject(queue, buffer, mapped, 0, nullptr, &event), event);
  }
  int32_t ReleaseMemObject(ClBuffer buffer) override {
    return ready_ ? cl_.releaseMemObject(buffer) : kClInvalidValue;
  }
  int32_t ReleaseCommandQueue(ClQueue queue) override {
    return ready_ ? cl_.releaseCommandQueue(queue) : kClInvalidValue;
  }
  int32_t ReleaseContext(ClContext context) override {
    return ready_ ? cl_.releaseContext(context) : kClInvalidValue;
  }

 private:
  // Device commands are enqueued without blocking: waiting on the command's
  // event makes them blocking like the transfers, and reports their failure.
  int32_t Finish(int32_t code, void* event) {
    // A command that was refused produced no event, so there is nothing to wait for or release.
    if (code != kClSuccess) return code;
    code = cl_.waitForEvents(1, &event);
    // The event is released whether or not the wait succeeded, since each enqueue hands over one
    // reference that would otherwise leak. The wait's code is returned, not the release's.
    cl_.releaseEvent(event);
    return code;
  }

  // Set in the constructor and not changed afterwards; cl_ may be called through only while this
  // is true.
  bool ready_ = false;
  Entries cl_;
};

}  // namespace

std::unique_ptr<ClApi> LoadOpenClRuntime(LibraryLoader& loader, const char* library) {
  // The result is not null even when the library cannot be loaded: the caller learns of that from
  // the first call's error code. A null name picks the platform's default library.
  return std::make_unique<OpenClRuntime>(loader, library ? library : kDefaultLibrary);
}

}  // namespace orbelune
