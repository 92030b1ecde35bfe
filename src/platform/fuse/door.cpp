#include "platform/fuse/door.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/fuse/in_place.h"
#include "platform/fuse/open_directories.h"
#include "platform/fuse/served_request.h"
#include "platform/fuse/set_aside.h"

namespace orbelune::bridge {

namespace {

// A request this long or longer that writes is worth splicing.
constexpr size_t kSpliceFrom = 64u << 10;

// The header and the rest of a request received whole into memory.
void Parse(const fuse_buf& whole, KernelRequest* request) {
  request->whole = whole;
  if ((whole.flags & FUSE_BUF_IS_FD) || whole.mem == nullptr ||
      whole.size < sizeof(fuse_in_header)) {
    return;
  }
  std::memcpy(&request->header, whole.mem, sizeof(request->header));
  request->body = static_cast<const unsigned char*>(whole.mem) + sizeof(request->header);
  request->bodyLength = whole.size - sizeof(request->header);
}

// The requests that hold the instance's requestLock shared (instance.h):
// those on a handle the kernel keeps open, the looks at an item by path,
// whose short-lived handles never enter the client's table, and those
// libfuse answers by itself. None opens a kept handle, ends one or changes
// a name. READDIRPLUS is left out: libfuse may look names up while it lists.
bool SharesLock(const KernelRequest& request) {
  switch (request.header.opcode) {
    case FUSE_LOOKUP:
    case FUSE_READ:
    case FUSE_WRITE:
    case FUSE_FLUSH:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
    case FUSE_READDIR:
    case FUSE_GETATTR:
    case FUSE_STATFS:
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ReadPipe(int fd, void* to, size_t n) {
  auto* at = static_cast<unsigned char*>(to);
  while (n > 0) {
    ssize_t got = read(fd, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void DrainPipe(int fd) {
  int left = 0;
  unsigned char scrap[4096];
  while (ioctl(fd, FIONREAD, &left) == 0 && left > 0) {
    if (read(fd, scrap, std::min<size_t>(sizeof(scrap), static_cast<size_t>(left))) <= 0) return;
  }
}

int CloneDevice(int sessionDevice) {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  uint32_t session = static_cast<uint32_t>(sessionDevice);
  if (ioctl(fd, FUSE_DEV_IOC_CLONE, &session) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Door::Door(Instance& in) : in_(in) {
  // Room for the largest request the kernel sends: a write of kRequestBytes
  // with its header and fixed part.
  received_.resize(kRequestBytes + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  if (!in.client.CanMoveInPlace()) return;
  // A read's pieces: a piece per chunk or host block, and the zeros past a
  // file's real bytes; more than one write takes goes out from one copy
  // anyway. The header goes before them.
  replyPieces_.reserve(IOV_MAX);
  gathered_.reserve(IOV_MAX);
  // Where a device without mapped buffers reads a request's bytes to.
  replyRoom_.resize(kRequestBytes);
  // What other requests are read into while writes are spliced.
  spliced_.resize(kRequestBytes);
}

Door::~Door() {
  for (int fd : pipe_)
    if (fd >= 0) close(fd);
  if (ownsDevice_) close(device_);
}

void Door::Open(fuse_session* se, int device, bool ownsDevice) {
  se_ = se;
  device_ = device;
  ownsDevice_ = ownsDevice;
  // Several doors may wait on the one queue of the mount (door.h).
  const int flags = fcntl(device, F_GETFL);
  if (flags >= 0) fcntl(device, F_SETFL, flags | O_NONBLOCK);
  // Without the volume's sink and source, bytes are copied anyway.
  if (!in_.client.CanMoveInPlace()) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const int size = fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(kRequestBytes));
  if (size < static_cast<int>(kRequestBytes)) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  pipe_[0] = fds[0];
  pipe_[1] = fds[1];
}

uint32_t Door::MaxWriteBytes() const {
  // A pipe holds one page per slot: the header takes one, and a write that
  // starts inside a page touches one page more than its length.
  const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return pipe_[0] >= 0 ? kRequestBytes - 2 * page : kRequestBytes;
}

bool Door::Reply(uint64_t unique, int error, const iovec* pieces, size_t count) {
  fuse_out_header header{};
  size_t length = 0;
  if (error == 0) {
    for (size_t i = 0; i < count; ++i) length += pieces[i].iov_len;
  } else {
    count = 0;
  }
  header.len = static_cast<uint32_t>(sizeof(header) + length);
  header.error = error;
  header.unique = unique;
  iovec small[2] = {{&header, sizeof(header)}, {}};
  const iovec* out = small;
  size_t outCount = 1 + count;
  std::vector<unsigned char> whole;
  if (count == 1) {
    small[1] = pieces[0];
  } else if (count + 1 <= static_cast<size_t>(IOV_MAX) && gathered_.capacity() > count) {
    gathered_.assign(1, small[0]);
    gathered_.insert(gathered_.end(), pieces, pieces + count);
    out = gathered_.data();
  } else if (count > 1) {
    // More pieces than one write takes: the reply goes out from one copy.
    try {
      whole.reserve(header.len);
    } catch (...) {
      return false;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(&header);
    whole.insert(whole.end(), at, at + sizeof(header));
    for (size_t i = 0; i < count; ++i) {
      at = static_cast<const unsigned char*>(pieces[i].iov_base);
      whole.insert(whole.end(), at, at + pieces[i].iov_len);
    }
    small[0] = iovec{whole.data(), whole.size()};
    outCount = 1;
  }
  ssize_t written = writev(device_, out, static_cast<int>(outCount));
  return written == static_cast<ssize_t>(header.len);
}

// Whether to splice the next request: after a large write, until a request
// that is no write, or a second small write in a row (a large write split at
// the request limit leaves one small one behind).
void Door::ChooseSplicing(uint32_t opcode, size_t length) {
  if (pipe_[0] < 0) return;
  const bool write = opcode == FUSE_WRITE;
  if (write && length >= kSpliceFrom) {
    splicing_ = true;
    smallWrites_ = 0;
  } else if (!write || ++smallWrites_ >= 2) {
    splicing_ = false;
  }
}

Door::Received Door::Receive(KernelRequest* request) {
  if (splicing_) return ReceiveSpliced(request);
  const ssize_t received = read(device_, received_.data(), received_.size());
  if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
    return Received::kAgain;
  // Unmounted from outside (ENODEV), or the device failed.
  if (received < static_cast<ssize_t>(sizeof(fuse_in_header))) return Received::kEnded;
  fuse_buf whole{};
  whole.mem = received_.data();
  whole.size = static_cast<size_t>(received);
  Parse(whole, request);
  if (request->body != nullptr) ChooseSplicing(request->header.opcode, whole.size);
  return Received::kReceived;
}

Door::Received Door::ReceiveSpliced(KernelRequest* request) {
  const int pipeIn = pipe_[0];
  ssize_t length = splice(device_, nullptr, pipe_[1], nullptr, kRequestBytes, 0);
  if (length < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == ENOENT) return Received::kAgain;
    return Received::kEnded;  // unmounted (ENODEV), or the device failed
  }
  fuse_in_header& header = request->header;
  if (static_cast<size_t>(length) < sizeof(header) || !ReadPipe(pipeIn, &header, sizeof(header))) {
    DrainPipe(pipeIn);
    return Received::kAgain;
  }
  ChooseSplicing(header.opcode, static_cast<size_t>(length));
  size_t rest = static_cast<size_t>(length) - sizeof(header);
  // The pipe exists only for a volume with the source entry (Open).
  if (header.opcode == FUSE_WRITE && rest >= sizeof(fuse_write_in)) {
    if (!ReadPipe(pipeIn, &request->write, sizeof(request->write))) {
      DrainPipe(pipeIn);
      return Received::kAgain;
    }
    request->spliced = true;
    request->waiting = rest - sizeof(request->write);
    return Received::kReceived;
  }
  // Anything else is served from memory as usual, in the buffer made at
  // mount (a splice takes at most kRequestBytes).
  if (spliced_.size() < static_cast<size_t>(length)) {
    DrainPipe(pipeIn);
    Reply(header.unique, -EIO);
    return Received::kAgain;
  }
  std::memcpy(spliced_.data(), &header, sizeof(header));
  if (!ReadPipe(pipeIn, spliced_.data() + sizeof(header), rest)) {
    DrainPipe(pipeIn);
    return Received::kAgain;
  }
  fuse_buf whole{};
  whole.size = static_cast<size_t>(length);
  whole.mem = spliced_.data();
  Parse(whole, request);
  return Received::kReceived;
}

Door::Served Door::ServeNext() {
  KernelRequest request;
  const Received received = Receive(&request);
  if (received == Received::kEnded) return Served::kEnded;
  if (received == Received::kAgain) return Served::kAgain;
  if (request.spliced) {
    std::shared_lock<RequestLock> shared(in_.requestLock);
    ServeSplicedWrite(*this, request);
    return Served::kServed;
  }
  Serve(request);
  return Served::kServed;
}

void Door::Serve(KernelRequest& request) {
  ServingRequest serving(request, device_);
  const uint32_t opcode = request.header.opcode;
  if (request.body != nullptr && SharesLock(request)) {
    std::shared_lock<RequestLock> shared(in_.requestLock);
    if (opcode == FUSE_READ && ReplyReadInPlace(*this, request)) return;
    if (opcode == FUSE_GETATTR && ReplyHeldAttributes(*this, request)) return;
    fuse_session_process_buf(se_, &request.whole);
    return;
  }
  std::unique_lock<RequestLock> whole(in_.requestLock);
  fuse_session_process_buf(se_, &request.whole);
  SetAsideQueued(in_, se_);
}

}  // namespace orbelune::bridge
