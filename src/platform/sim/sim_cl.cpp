/*
 * Simulates an OpenCL runtime in host memory, and wraps a runtime so that chosen calls fail on
 * schedule. SimCl checks handles against its sets of live objects, carries out each enqueued
 * command before returning, and tallies the bytes in Moved. LoseDevice arms a countdown that Gate
 * advances, after which the objects alive at that moment answer with the loss code. SimCl's
 * helpers such as Gate, Target and Bytes rely on the caller holding lock_. FaultyCl asks its
 * ClFaultPlan before each call, then returns the planned code or passes the call to inner_.
 */
#include "platform/sim/sim_cl.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace orbelune {

namespace {

// These three are the numbers OpenCL itself gives the errors.
constexpr int32_t kClInvalidValue = -30;
constexpr int32_t kClMemCopyOverlap = -8;
constexpr int32_t kClInvalidOperation = -59;
constexpr uint8_t kUndefinedByte = 0xCD;  // device buffers start undefined
constexpr uint8_t kTornByte = 0xEE;       // what a broken transfer leaves
constexpr uint8_t kLostByte = 0x4C;       // what a lost device's memory reads as

// The index of a call in the plan's per-call arrays: calls_, failed_ and rules_.
int Kind(ClCall call) {
  return static_cast<int>(call);
}

// A transfer that fails half way leaves its target half overwritten.
void Tear(void* target, size_t size) {
  // Half is rounded down: 7 bytes lose their first 3, and a single byte is left as it was.
  std::memset(target, kTornByte, size / 2);
}

// An info query's answer: refused when the caller's room is too small.
int32_t Answer(const void* data, size_t bytes, size_t size, void* value, size_t* size_ret) {
  // Checked before anything is written, so a refused query leaves both outputs untouched. A size
  // of 0 is refused too, so the length can't be asked for on its own.
  if (size < bytes) return kClInvalidValue;
  std::memcpy(value, data, bytes);
  if (size_ret) *size_ret = bytes;
  return kClSuccess;
}

}  // namespace

// Counts from the calls already made: after 5 calls, nth 2 with times 3 fails calls 7 to 9. An nth
// of 1 means the very next call, and a zero in either argument adds no rule.
void ClFaultPlan::FailNth(ClCall call, uint64_t nth, int32_t code, uint64_t times) {
  if (nth == 0 || times == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  const uint64_t first = calls_[Kind(call)] + nth;
  rules_[Kind(call)].push_back({first, first + times - 1, code});
}

void ClFaultPlan::FailAlways(ClCall call, int32_t code) {
  std::lock_guard<std::mutex> hold(lock_);
  // The range has no practical end, so the rule holds until Clear. Rules added earlier still come
  // first in Next.
  rules_[Kind(call)].push_back({calls_[Kind(call)] + 1, UINT64_MAX, code});
}

void ClFaultPlan::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  // Only the rules go; the counts stay, and a later FailNth goes on numbering from them.
  for (auto& rules : rules_) rules.clear();
}

int32_t ClFaultPlan::Next(ClCall call) {
  std::lock_guard<std::mutex> hold(lock_);
  // Counted before the rules are tried, so calls are numbered from 1 and failed ones count as
  // well.
  const uint64_t number = ++calls_[Kind(call)];
  // The first matching rule in the order added decides the code when ranges overlap.
  for (const Rule& rule : rules_[Kind(call)]) {
    if (number >= rule.first && number <= rule.last) {
      ++failed_[Kind(call)];
      return rule.code;
    }
  }
  return kClSuccess;
}

uint64_t ClFaultPlan::Calls(ClCall call) const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_[Kind(call)];
}

// Counts matches with the plan, not errors the inner runtime returns. Unmap and release calls that
// match are counted here even though FaultyCl still carries them out.
uint64_t ClFaultPlan::Failed(ClCall call) const {
  std::lock_guard<std::mutex> hold(lock_);
  return failed_[Kind(call)];
}

// What a buffer handle points to. buffers_ owns it until ReleaseMemObject or the destructor
// deletes it.
struct SimCl::Buffer {
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;  // made on first use: most tests never touch most buffers
  size_t maps = 0;                   // live mappings of any of its bytes
};

SimCl::SimCl(std::vector<SimPlatform> platforms) : platforms_(std::move(platforms)) {}

SimCl::~SimCl() {
  for (void* b : buffers_) delete static_cast<Buffer*>(b);
  // A queue is a Context object too, holding just its device, so both sets are deleted through
  // that type.
  for (void* q : queues_) delete static_cast<Context*>(q);
  for (void* c : contexts_) delete static_cast<Context*>(c);
}

// Gives the buffer's memory, making it on first use. The fill makes bytes nobody wrote read as a
// fixed pattern instead of whatever the heap held.
uint8_t* SimCl::Bytes(Buffer* buffer) {
  if (!buffer->bytes) {
    buffer->bytes.reset(new uint8_t[buffer->size]);
    std::memset(buffer->bytes.get(), kUndefinedByte, buffer->size);
  }
  return buffer->bytes.get();
}

void SimCl::LoseDevice(int32_t code, uint64_t afterCommands) {
  std::lock_guard<std::mutex> hold(lock_);
  lostCode_ = code;
  // The extra one makes the loss strike the command after the allowed ones: with afterCommands 2,
  // lossIn_ starts at 3, two gated calls pass, and the third brings it to 0 and finds the device
  // lost.
  lossIn_ = afterCommands + 1;
  restored_ = false;
}

void SimCl::RestoreDevice() {
  std::lock_guard<std::mutex> hold(lock_);
  // Gate doesn't look at this flag, so objects already in dead_ go on failing until they are
  // released; a caller has to create new ones.
  restored_ = true;
}

bool SimCl::DeviceLost() const {
  std::lock_guard<std::mutex> hold(lock_);
  // True once the countdown has run out, not as soon as LoseDevice is called, and still true after
  // RestoreDevice.
  return lostCode_ != kClSuccess && lossIn_ == 0;
}

size_t SimCl::LiveBuffers() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Buffers of a lost device count until they are released, and the same goes for queues and
  // contexts below.
  return buffers_.size();
}

size_t SimCl::LiveQueues() const {
  std::lock_guard<std::mutex> hold(lock_);
  return queues_.size();
}

size_t SimCl::LiveContexts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return contexts_.size();
}

size_t SimCl::LiveMappings() const {
  std::lock_guard<std::mutex> hold(lock_);
  return mappings_.size();
}

void SimCl::LoseContents() {
  std::lock_guard<std::mutex> hold(lock_);
  for (void* b : buffers_) {
    auto* buffer = static_cast<Buffer*>(b);
    // Going through Bytes also makes the memory of buffers not yet used, so they read as lost
    // rather than undefined. The handles stay valid, and no device loss is involved.
    std::memset(Bytes(buffer), kLostByte, buffer->size);
  }
}

// Counts a command towards an armed loss and returns the loss code if one of the given handles is
// dead. Null handles are skipped, so a call without handles gets success here even after the loss.
// Unmapping, releasing and info queries don't pass through, so they neither advance the countdown
// nor fail from it.
int32_t SimCl::Gate(const void* a, const void* b, const void* c) {
  if (lostCode_ == kClSuccess) return kClSuccess;
  if (lossIn_ > 0 && --lossIn_ == 0) {
    // A snapshot of what is alive when the device goes. Objects created afterwards are not in it
    // and work normally.
    dead_.insert(contexts_.begin(), contexts_.end());
    dead_.insert(queues_.begin(), queues_.end());
    dead_.insert(buffers_.begin(), buffers_.end());
  }
  if (lossIn_ > 0) return kClSuccess;
  for (const void* object : {a, b, c})
    if (object != nullptr && dead_.count(object)) return lostCode_;
  return kClSuccess;
}

int32_t SimCl::GetPlatformIDs(uint32_t num_entries, ClPlatform* platforms,
                              uint32_t* num_platforms) {
  if (platforms_.empty()) return kClPlatformNotFoundKhr;
  // Refuses room for no entries paired with an array, and a call that asks for neither the list
  // nor the count.
  if ((num_entries == 0 && platforms != nullptr) || (platforms == nullptr && !num_platforms))
    return kClInvalidValue;
  if (num_platforms) *num_platforms = static_cast<uint32_t>(platforms_.size());
  // A handle is the address of an element of platforms_, so that vector must not reallocate while
  // callers hold handles. The count above is the full one even when fewer entries fit.
  for (uint32_t i = 0; platforms && i < num_entries && i < platforms_.size(); ++i)
    platforms[i] = &platforms_[i];
  return kClSuccess;
}

int32_t SimCl::GetDeviceIDs(ClPlatform platform, uint64_t device_type, uint32_t num_entries,
                            ClDevice* devices, uint32_t* num_devices) {
  if (num_entries == 0 && devices != nullptr) return kClInvalidValue;
  auto* p = static_cast<SimPlatform*>(platform);
  uint32_t found = 0;
  for (SimDevice& d : p->devices) {
    // device_type is a bit mask, so a device matches when it shares any bit with it.
    if ((d.type & device_type) == 0) continue;
    if (devices && found < num_entries) devices[found] = &d;
    // Counts matches beyond the caller's room too: with 3 matches and num_entries 1, one handle is
    // stored and num_devices becomes 3.
    ++found;
  }
  if (num_devices) *num_devices = found;
  return found == 0 ? kClDeviceNotFound : kClSuccess;
}

int32_t SimCl::GetDeviceInfo(ClDevice device, uint32_t param, size_t size, void* value,
                             size_t* size_ret) {
  auto* d = static_cast<SimDevice*>(device);
  // OpenCL answers this query with a 32-bit cl_bool, so the flag is widened before it is copied
  // out.
  const uint32_t unified = d->hostUnified ? 1 : 0;
  switch (param) {
    case kClDeviceTypeInfo:
      return Answer(&d->type, sizeof d->type, size, value, size_ret);
    case kClDeviceGlobalMemSize:
      return Answer(&d->memory, sizeof d->memory, size, value, size_ret);
    case kClDeviceHostUnifiedMemory:
      return Answer(&unified, sizeof unified, size, value, size_ret);
    default:
      return kClInvalidValue;
  }
}

int32_t SimCl::GetPlatformInfo(ClPlatform platform, uint32_t param, size_t size, void* value,
                               size_t* size_ret) {
  if (param != kClPlatformName) return kClInvalidValue;
  const std::string& name = static_cast<SimPlatform*>(platform)->name;
  // The terminator is part of the answer: a name of 3 characters needs room for 4 bytes.
  return Answer(name.c_str(), name.size() + 1, size, value, size_ret);
}

ClContext SimCl::CreateContext(ClDevice device, int32_t* errcode) {
  std::lock_guard<std::mutex> hold(lock_);
  int32_t code = device == nullptr ? kClInvalidValue : kClSuccess;
  // Gate runs first because it advances the countdown, which makes creating a context a counted
  // command and possibly the one that sets off the loss.
  if (Gate() != kClSuccess || Creating()) code = lostCode_;
  if (errcode) *errcode = code;
  if (code != kClSuccess) return nullptr;
  auto* context = new Context{device};
  contexts_.insert(context);
  return context;
}

ClQueue SimCl::CreateCommandQueue(ClContext context, ClDevice device, uint64_t, int32_t* errcode) {
  std::lock_guard<std::mutex> hold(lock_);
  // The lookup comes before the cast, so an unknown handle is never dereferenced. The queue must
  // name the same device its context was made for.
  const bool known = contexts_.count(context) && static_cast<Context*>(context)->device == device;
  int32_t code = known ? kClSuccess : kClInvalidValue;
  // A loss overrides the invalid-value answer. Gate's code covers a dead context; otherwise a
  // refusal from Creating reports lostCode_.
  if (int32_t lost = Gate(context); lost != kClSuccess || Creating())
    code = lost != kClSuccess ? lost : lostCode_;
  if (errcode) *errcode = code;
  if (code != kClSuccess) return nullptr;
  auto* queue = new Context{device};
  queues_.insert(queue);
  return queue;
}

ClBuffer SimCl::CreateBuffer(ClContext context, uint64_t, size_t size, int32_t* errcode) {
  std::lock_guard<std::mutex> hold(lock_);
  int32_t code = contexts_.count(context) ? kClSuccess : kClInvalidValue;
  if (int32_t lost = Gate(context); lost != kClSuccess || Creating())
    code = lost != kClSuccess ? lost : lostCode_;
  // A negative BufferLimit means no limit. It bounds live buffers, not creations, so releasing one
  // makes room again. An earlier error is kept, not replaced by this one.
  if (code == kClSuccess && BufferLimit >= 0 && buffers_.size() >= static_cast<size_t>(BufferLimit))
    code = kClOutOfResources;
  if (errcode) *errcode = code;
  if (code != kClSuccess) return nullptr;
  auto* buffer = new Buffer{size, nullptr, 0};
  buffers_.insert(buffer);
  return buffer;
}

SimCl::Buffer* SimCl::Target(ClQueue queue, ClBuffer buffer, size_t offset, size_t size) {
  if (!queues_.count(queue) || !buffers_.count(buffer)) return nullptr;
  auto* b = static_cast<Buffer*>(buffer);
  // Subtracting avoids the wrap that offset + size could suffer. In a buffer of 100 bytes, offset
  // 90 with size 20 is refused since 20 exceeds 10, while offset 100 with size 0 passes.
  if (offset > b->size || size > b->size - offset) return nullptr;
  return b;
}

int32_t SimCl::CommandTarget(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                             Buffer** out) {
  *out = Target(queue, buffer, offset, size);
  if (*out == nullptr) return kClInvalidValue;
  // One live mapping anywhere in the buffer blocks reads, writes, copies and fills of all of it,
  // even of bytes outside the mapped range.
  return (*out)->maps > 0 ? kClInvalidOperation : kClSuccess;
}

bool SimCl::SharesHostMemory(ClQueue queue) const {
  // The queue is not checked here, so callers must have found it in queues_ first.
  return static_cast<const SimDevice*>(static_cast<Context*>(queue)->device)->hostUnified;
}

int32_t SimCl::EnqueueWriteBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                                  const void* source) {
  std::lock_guard<std::mutex> hold(lock_);
  // The loss is tested before the arguments, so a dead queue or buffer reports the loss code even
  // when the range is wrong as well.
  if (int32_t lost = Gate(queue, buffer)) return lost;
  Buffer* b = nullptr;
  if (int32_t code = CommandTarget(queue, buffer, offset, size, &b)) return code;
  // Copied before the call returns, so the caller may reuse source at once.
  std::memcpy(Bytes(b) + offset, source, size);
  Moved.toDevice += size;
  return kClSuccess;
}

int32_t SimCl::EnqueueReadBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                                 void* destination) {
  std::lock_guard<std::mutex> hold(lock_);
  if (int32_t lost = Gate(queue, buffer)) return lost;
  Buffer* b = nullptr;
  if (int32_t code = CommandTarget(queue, buffer, offset, size, &b)) return code;
  // Bytes that no command has written arrive as kUndefinedByte, since Bytes fills new memory with
  // it.
  std::memcpy(destination, Bytes(b) + offset, size);
  Moved.toHost += size;
  return kClSuccess;
}

int32_t SimCl::EnqueueCopyBuffer(ClQueue queue, ClBuffer source, ClBuffer destination,
                                 size_t source_offset, size_t destination_offset, size_t size) {
  std::lock_guard<std::mutex> hold(lock_);
  if (int32_t lost = Gate(queue, source, destination)) return lost;
  Buffer *from = nullptr, *to = nullptr;
  if (int32_t code = CommandTarget(queue, source, source_offset, size, &from)) return code;
  if (int32_t code = CommandTarget(queue, destination, destination_offset, size, &to)) return code;
  // A real runtime refuses overlapping ranges in one buffer; so does this one.
  if (from == to && source_offset < destination_offset + size &&
      destination_offset < source_offset + size)
    return kClMemCopyOverlap;
  // memcpy needs separate ranges, which the check above ensures. Ranges that only touch are
  // allowed: 16 bytes from offset 0 to offset 16 of the same buffer pass.
  std::memcpy(Bytes(to) + destination_offset, Bytes(from) + source_offset, size);
  Moved.onDevice += size;
  return kClSuccess;
}

int32_t SimCl::EnqueueFillBuffer(ClQueue queue, ClBuffer buffer, const void* pattern,
                                 size_t pattern_size, size_t offset, size_t size) {
  std::lock_guard<std::mutex> hold(lock_);
  if (int32_t lost = Gate(queue, buffer)) return lost;
  Buffer* b = nullptr;
  if (int32_t code = CommandTarget(queue, buffer, offset, size, &b)) return code;
  // The zero test must come first, as the remainders below divide by pattern_size. Whole patterns
  // also keep the loop inside the range: 16 bytes with a pattern of 4 take exactly 4 copies.
  if (pattern_size == 0 || size % pattern_size != 0 || offset % pattern_size != 0)
    return kClInvalidValue;
  uint8_t* at = Bytes(b) + offset;
  for (size_t done = 0; done < size; done += pattern_size)
    std::memcpy(at + done, pattern, pattern_size);
  Moved.onDevice += size;
  return kClSuccess;
}

void* SimCl::EnqueueMapBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                              int32_t* errcode) {
  std::lock_guard<std::mutex> hold(lock_);
  const int32_t lost = Gate(queue, buffer);
  // Uses Target rather than CommandTarget, so a buffer that is already mapped can be mapped again
  // at another address.
  Buffer* b = lost == kClSuccess ? Target(queue, buffer, offset, size) : nullptr;
  if (errcode) *errcode = lost != kClSuccess ? lost : b == nullptr ? kClInvalidValue : kClSuccess;
  if (b == nullptr) return nullptr;
  // The caller gets a pointer into the buffer itself, so what it writes there is in place before
  // the unmap.
  uint8_t* at = Bytes(b) + offset;
  // One live mapping per address keeps the unmap unambiguous.
  if (!mappings_.try_emplace(at, Mapping{b, size}).second) {
    if (errcode) *errcode = kClInvalidOperation;
    return nullptr;
  }
  // Raised only once the mapping is recorded; a refused one would otherwise block the buffer's
  // commands with nothing to unmap.
  ++b->maps;
  // Memory shared with the host moves no bytes. Otherwise the whole mapped size counts towards the
  // host here and back towards the device at the unmap.
  if (!SharesHostMemory(queue)) Moved.toHost += size;
  return at;
}

int32_t SimCl::EnqueueUnmapMemObject(ClQueue queue, ClBuffer buffer, void* mapped) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = mappings_.find(mapped);
  // The pointer must be the exact address the map returned, and must belong to this buffer. Gate
  // isn't asked, so mappings can still be ended after a device loss.
  if (!queues_.count(queue) || found == mappings_.end() || found->second.buffer != buffer)
    return kClInvalidValue;
  --found->second.buffer->maps;
  if (!SharesHostMemory(queue)) Moved.toDevice += found->second.size;
  // Erased last, because the lines above still read the entry through found.
  mappings_.erase(found);
  return kClSuccess;
}

int32_t SimCl::ReleaseMemObject(ClBuffer buffer) {
  std::lock_guard<std::mutex> hold(lock_);
  // The erase doubles as the validity check, so a handle that is no longer live is refused before
  // the delete.
  if (!buffers_.erase(buffer)) return kClInvalidValue;
  // The heap may give a later object the same address, which Gate would then take for a dead one.
  dead_.erase(buffer);
  // A released buffer's mappings end with it.
  std::erase_if(mappings_, [&](const auto& m) { return m.second.buffer == buffer; });
  delete static_cast<Buffer*>(buffer);
  return kClSuccess;
}

int32_t SimCl::ReleaseCommandQueue(ClQueue queue) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!queues_.erase(queue)) return kClInvalidValue;
  dead_.erase(queue);
  delete static_cast<Context*>(queue);
  return kClSuccess;
}

int32_t SimCl::ReleaseContext(ClContext context) {
  std::lock_guard<std::mutex> hold(lock_);
  // Queues and buffers made from the context are left alone; each has to be released by its own
  // call.
  if (!contexts_.erase(context)) return kClInvalidValue;
  dead_.erase(context);
  delete static_cast<Context*>(context);
  return kClSuccess;
}

// --- FaultyCl: the plan in front of another runtime.

int32_t FaultyCl::GetPlatformIDs(uint32_t n, ClPlatform* platforms, uint32_t* count) {
  // A planned failure returns before the inner runtime is reached, so the outputs are not written.
  if (int32_t code = faults_.Next(ClCall::kGetPlatformIDs)) return code;
  return inner_.GetPlatformIDs(n, platforms, count);
}

int32_t FaultyCl::GetDeviceIDs(ClPlatform platform, uint64_t type, uint32_t n, ClDevice* devices,
                               uint32_t* count) {
  if (int32_t code = faults_.Next(ClCall::kGetDeviceIDs)) return code;
  return inner_.GetDeviceIDs(platform, type, n, devices, count);
}

int32_t FaultyCl::GetDeviceInfo(ClDevice device, uint32_t param, size_t size, void* value,
                                size_t* size_ret) {
  if (int32_t code = faults_.Next(ClCall::kGetDeviceInfo)) return code;
  return inner_.GetDeviceInfo(device, param, size, value, size_ret);
}

int32_t FaultyCl::GetPlatformInfo(ClPlatform platform, uint32_t param, size_t size, void* value,
                                  size_t* size_ret) {
  if (int32_t code = faults_.Next(ClCall::kGetPlatformInfo)) return code;
  return inner_.GetPlatformInfo(platform, param, size, value, size_ret);
}

ClContext FaultyCl::CreateContext(ClDevice device, int32_t* errcode) {
  // Creation calls return a handle, so the planned code goes out through errcode, and nothing is
  // created that would need releasing.
  if (int32_t code = faults_.Next(ClCall::kCreateContext)) {
    if (errcode) *errcode = code;
    return nullptr;
  }
  return inner_.CreateContext(device, errcode);
}

ClQueue FaultyCl::CreateCommandQueue(ClContext context, ClDevice device, uint64_t properties,
                                     int32_t* errcode) {
  if (int32_t code = faults_.Next(ClCall::kCreateCommandQueue)) {
    if (errcode) *errcode = code;
    return nullptr;
  }
  return inner_.CreateCommandQueue(context, device, properties, errcode);
}

ClBuffer FaultyCl::CreateBuffer(ClContext context, uint64_t flags, size_t size, int32_t* errcode) {
  if (int32_t code = faults_.Next(ClCall::kCreateBuffer)) {
    if (errcode) *errcode = code;
    return nullptr;
  }
  return inner_.CreateBuffer(context, flags, size, errcode);
}

int32_t FaultyCl::EnqueueWriteBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                                     const void* source) {
  if (int32_t code = faults_.Next(ClCall::kEnqueueWriteBuffer)) {
    const std::vector<uint8_t> torn(size / 2, kTornByte);
    // The torn half really goes into the buffer: a failed write of 8 bytes puts 4 of kTornByte at
    // offset and leaves the other 4 as they were. The result is dropped, since the planned code is
    // the answer.
    inner_.EnqueueWriteBuffer(queue, buffer, offset, torn.size(), torn.data());
    return code;
  }
  const int32_t code = inner_.EnqueueWriteBuffer(queue, buffer, offset, size, source);
  // transferred_ grows only with reads and writes that succeeded; copies, fills and mappings don't
  // add to it.
  if (code == kClSuccess) transferred_ += size;
  return code;
}

int32_t FaultyCl::EnqueueReadBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                                    void* destination) {
  if (int32_t code = faults_.Next(ClCall::kEnqueueReadBuffer)) {
    // Here the damage lands in the caller's memory, and the device buffer is not touched.
    Tear(destination, size);
    return code;
  }
  const int32_t code = inner_.EnqueueReadBuffer(queue, buffer, offset, size, destination);
  if (code == kClSuccess) transferred_ += size;
  return code;
}

int32_t FaultyCl::EnqueueCopyBuffer(ClQueue queue, ClBuffer source, ClBuffer destination,
                                    size_t source_offset, size_t destination_offset, size_t size) {
  if (int32_t code = faults_.Next(ClCall::kEnqueueCopyBuffer)) {
    // A pattern of one byte divides every offset and size, so the fill accepts any half: a copy of
    // 10 bytes tears 5.
    inner_.EnqueueFillBuffer(queue, destination, &kTornByte, 1, destination_offset, size / 2);
    return code;
  }
  return inner_.EnqueueCopyBuffer(queue, source, destination, source_offset, destination_offset,
                                  size);
}

int32_t FaultyCl::EnqueueFillBuffer(ClQueue queue, ClBuffer buffer, const void* pattern,
                                    size_t pattern_size, size_t offset, size_t size) {
  if (int32_t code = faults_.Next(ClCall::kEnqueueFillBuffer)) {
    // Tears with kTornByte, not the caller's pattern, so a failed fill can be told from one that
    // partly worked.
    inner_.EnqueueFillBuffer(queue, buffer, &kTornByte, 1, offset, size / 2);
    return code;
  }
  return inner_.EnqueueFillBuffer(queue, buffer, pattern, pattern_size, offset, size);
}

void* FaultyCl::EnqueueMapBuffer(ClQueue queue, ClBuffer buffer, size_t offset, size_t size,
                                 int32_t* errcode) {
  // A planned failure makes no mapping, so there is nothing to unmap and the buffer stays usable
  // for commands.
  if (int32_t code = faults_.Next(ClCall::kEnqueueMapBuffer)) {
    if (errcode) *errcode = code;
    return nullptr;
  }
  return inner_.EnqueueMapBuffer(queue, buffer, offset, size, errcode);
}

int32_t FaultyCl::EnqueueUnmapMemObject(ClQueue queue, ClBuffer buffer, void* mapped) {
  // The planned code is dropped on purpose: the call is counted, but the unmap still happens and
  // its real result is returned. The three releases below work the same way, so a fault rule can't
  // leave an object alive.
  faults_.Next(ClCall::kEnqueueUnmapMemObject);
  return inner_.EnqueueUnmapMemObject(queue, buffer, mapped);
}

int32_t FaultyCl::ReleaseMemObject(ClBuffer buffer) {
  faults_.Next(ClCall::kReleaseMemObject);
  return inner_.ReleaseMemObject(buffer);
}

int32_t FaultyCl::ReleaseCommandQueue(ClQueue queue) {
  faults_.Next(ClCall::kReleaseCommandQueue);
  return inner_.ReleaseCommandQueue(queue);
}

int32_t FaultyCl::ReleaseContext(ClContext context) {
  faults_.Next(ClCall::kReleaseContext);
  return inner_.ReleaseContext(context);
}

}  // namespace orbelune
