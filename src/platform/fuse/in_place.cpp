#include "platform/fuse/in_place.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fuse/request_support.h"

namespace orbelune::bridge {

namespace {

// A request this long or longer that writes is worth splicing.
constexpr size_t kSpliceFrom = 64u << 10;

// Gathers a read's pieces by address and writes the reply from them, in the
// instance's reply buffers: a read allocates nothing unless it needs more
// than they hold.
class ReplySink {
 public:
  ReplySink(Instance& in, fuse_session* se, uint64_t unique)
      : se_(se), unique_(unique), pieces_(in.replyPieces), room_(in.replyRoom) {
    pieces_.clear();
    pieces_.push_back(iovec{&header_, sizeof(header_)});
  }

  ORBELUNE_BYTE_SINK Sink() { return ORBELUNE_BYTE_SINK{this, &Refer, &Room, &Send}; }
  bool Sent() const { return sent_; }

 private:
  static int ORBELUNE_API Refer(void* context, const void* bytes, uint64_t length) {
    auto* self = static_cast<ReplySink*>(context);
    try {
      self->pieces_.push_back(iovec{const_cast<void*>(bytes), static_cast<size_t>(length)});
    } catch (...) {
      return 1;
    }
    self->length_ += length;
    return 0;
  }

  static void* ORBELUNE_API Room(void* context, uint64_t length) {
    auto* self = static_cast<ReplySink*>(context);
    if (!self->roomLent_ && length <= self->room_.size()) {
      self->roomLent_ = true;
      return self->room_.data();
    }
    try {
      self->rooms_.emplace_back(static_cast<size_t>(length));
      return self->rooms_.back().data();
    } catch (...) {
      return nullptr;
    }
  }

  static int ORBELUNE_API Send(void* context) {
    auto* self = static_cast<ReplySink*>(context);
    self->sent_ = true;
    self->header_.len = static_cast<uint32_t>(sizeof(fuse_out_header) + self->length_);
    self->header_.error = 0;
    self->header_.unique = self->unique_;
    std::vector<iovec>& pieces = self->pieces_;
    std::vector<unsigned char> whole;
    if (pieces.size() > IOV_MAX) {
      // More pieces than one write takes: the reply goes out from one copy.
      try {
        whole.reserve(self->header_.len);
      } catch (...) {
        return 1;
      }
      for (const iovec& piece : pieces) {
        const auto* at = static_cast<const unsigned char*>(piece.iov_base);
        whole.insert(whole.end(), at, at + piece.iov_len);
      }
      pieces.assign(1, iovec{whole.data(), whole.size()});
    }
    // The kernel takes a reply whole or not at all; a refused one (the
    // request was interrupted) leaves nothing to undo.
    ssize_t written =
        writev(fuse_session_fd(self->se_), pieces.data(), static_cast<int>(pieces.size()));
    return written == static_cast<ssize_t>(self->header_.len) ? 0 : 1;
  }

  fuse_session* se_;
  uint64_t unique_;
  fuse_out_header header_{};
  std::vector<iovec>& pieces_;
  std::vector<unsigned char>& room_;
  bool roomLent_ = false;
  // Beyond the instance's room: a second room, or a larger one.
  std::vector<std::vector<unsigned char>> rooms_;
  uint64_t length_ = 0;
  bool sent_ = false;
};

}  // namespace

void ReplyDirectly(fuse_session* se, uint64_t unique, int error, const void* body, size_t length) {
  fuse_out_header header{};
  header.len = static_cast<uint32_t>(sizeof(header) + (error == 0 ? length : 0));
  header.error = error;
  header.unique = unique;
  iovec pieces[2] = {{&header, sizeof(header)}, {const_cast<void*>(body), length}};
  // The kernel takes a reply whole or not at all; a failed one leaves the
  // caller with an interrupted request, which it already handles.
  ssize_t written = writev(fuse_session_fd(se), pieces, error == 0 && length > 0 ? 2 : 1);
  (void)written;
}

bool ReplyReadInPlace(Instance& in, fuse_session* se, const fuse_in_header& header,
                      const fuse_buf& buf) {
  if (!in.client.CanMoveInPlace() || buf.size < sizeof(header) + sizeof(fuse_read_in)) {
    return false;
  }
  fuse_read_in body;
  std::memcpy(&body, static_cast<const char*>(buf.mem) + sizeof(header), sizeof(body));
  // The handle is the one the open handed the kernel, as libfuse's would be.
  auto* h = reinterpret_cast<OpenHandle*>(body.fh);
  if (h == nullptr) {
    ReplyDirectly(se, header.unique, -EBADF);
    return true;
  }
  int error = 0;
  bool sent = false;
  try {
    // Only making the sink can throw (no memory); the client catches what
    // the volume throws.
    ReplySink reply(in, se, header.unique);
    ORBELUNE_BYTE_SINK sink = reply.Sink();
    uint32_t done = 0;
    NTSTATUS status =
        in.client.ReadTo(*h, sink, body.size, &done, static_cast<int64_t>(body.offset));
    sent = reply.Sent();
    error = std::min(ReadAnswer(ReadOutcome(status, done, body.size)), 0);
  } catch (...) {
    error = -ENOMEM;
  }
  // Sent already, or nothing to send: an empty reply is the end of the file.
  if (!sent) ReplyDirectly(se, header.unique, error);
  return true;
}

void MakeReplyBuffers(Instance& in) {
  if (!in.client.CanMoveInPlace()) return;
  // A read's pieces: its header, a piece per chunk or host block, and the
  // zeros past a file's real bytes; more than one write takes goes out from
  // one copy anyway.
  in.replyPieces.reserve(IOV_MAX);
  // Where a device without mapped buffers reads a request's bytes to.
  in.replyRoom.resize(kRequestBytes);
  // What other requests are read into while writes are spliced.
  in.spliced.resize(kRequestBytes);
}

void OpenSplicePipe(Instance& in) {
  // Without the volume's sink and source, bytes are copied anyway.
  if (!in.client.CanMoveInPlace()) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const int size = fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(kRequestBytes));
  if (size < static_cast<int>(kRequestBytes)) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  in.splicePipe[0] = fds[0];
  in.splicePipe[1] = fds[1];
}

uint32_t MaxWriteBytes(const Instance& in) {
  // A pipe holds one page per slot: the header takes one, and a write that
  // starts inside a page touches one page more than its length.
  const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return in.splicePipe[0] >= 0 ? kRequestBytes - 2 * page : kRequestBytes;
}

namespace {

// Reads exactly n bytes of the pipe; false when it holds fewer.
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

// Empties the pipe of whatever a request left in it, so the next splice
// starts on a request boundary.
void DrainPipe(int fd) {
  int left = 0;
  unsigned char scrap[4096];
  while (ioctl(fd, FIONREAD, &left) == 0 && left > 0) {
    if (read(fd, scrap, std::min<size_t>(sizeof(scrap), static_cast<size_t>(left))) <= 0) return;
  }
}

// The pipe a write's bytes wait in, and whether it held fewer than asked.
struct PipeSource {
  int fd;
  bool gaveOut = false;
};

// A write's bytes, read from the pipe straight to where they are stored.
int ORBELUNE_API TakeFromPipe(void* context, void* destination, uint64_t length) {
  auto* pipe = static_cast<PipeSource*>(context);
  if (ReadPipe(pipe->fd, destination, static_cast<size_t>(length))) return 0;
  pipe->gaveOut = true;
  return 1;
}

// Writes `length` bytes waiting in the pipe through the volume's source
// entry. A negative errno, or the bytes written.
int WriteFromPipe(Instance& in, OpenHandle& h, uint32_t length, off_t offset) {
  uint32_t done = 0;
  PipeSource pipe{in.splicePipe[0]};
  ORBELUNE_BYTE_SOURCE source{&pipe, &TakeFromPipe};
  NTSTATUS status = in.client.WriteFrom(h, source, length, &done, offset);
  return WriteAnswer(in, WriteOutcome(status, done, length, pipe.gaveOut),
                     static_cast<uint64_t>(offset) + length);
}

// Serves a spliced WRITE whose header and body have been read: the bytes wait
// in the pipe.
void ServeSplicedWrite(Instance& in, fuse_session* se, const fuse_in_header& header,
                       const fuse_write_in& body, size_t waiting) {
  int result = -EIO;
  if (body.size <= waiting) {
    auto* h = reinterpret_cast<OpenHandle*>(body.fh);
    if (h == nullptr) {
      result = -EBADF;
    } else {
      result = Guarded(
          [&] { return WriteFromPipe(in, *h, body.size, static_cast<off_t>(body.offset)); });
    }
  }
  DrainPipe(in.splicePipe[0]);
  fuse_write_out written{};
  written.size = result < 0 ? 0 : static_cast<uint32_t>(result);
  ReplyDirectly(se, header.unique, result < 0 ? result : 0, &written, sizeof(written));
}

// Whether to splice the next request: after a large write, until a request
// that is no write, or a second small write in a row (a large write split at
// the request limit leaves one small one behind).
void ChooseSplicing(Instance& in, uint32_t opcode, size_t length) {
  if (in.splicePipe[0] < 0) return;
  const bool write = opcode == FUSE_WRITE;
  if (write && length >= kSpliceFrom) {
    in.splicing = true;
    in.smallWrites = 0;
  } else if (!write || ++in.smallWrites >= 2) {
    in.splicing = false;
  }
}

}  // namespace

Received ReceiveRequest(Instance& in, fuse_session* se, fuse_buf* buffer, fuse_buf* request) {
  if (!in.splicing) {
    int received = fuse_session_receive_buf(se, buffer);
    *request = *buffer;
    if (received == -EINTR || received == -EAGAIN) return Received::kAgain;
    if (received <= 0) return Received::kEnded;  // unmounted from outside, or the device failed
    if (!(request->flags & FUSE_BUF_IS_FD) && request->size >= sizeof(fuse_in_header)) {
      fuse_in_header header;
      std::memcpy(&header, request->mem, sizeof(header));
      ChooseSplicing(in, header.opcode, request->size);
    }
    return Received::kReceived;
  }
  const int pipeIn = in.splicePipe[0];
  ssize_t length =
      splice(fuse_session_fd(se), nullptr, in.splicePipe[1], nullptr, kRequestBytes, 0);
  if (length < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == ENOENT) return Received::kAgain;
    if (errno == ENODEV) fuse_session_exit(se);  // unmounted
    return Received::kEnded;
  }
  fuse_in_header header;
  if (static_cast<size_t>(length) < sizeof(header) || !ReadPipe(pipeIn, &header, sizeof(header))) {
    DrainPipe(pipeIn);
    return Received::kAgain;
  }
  ChooseSplicing(in, header.opcode, static_cast<size_t>(length));
  size_t rest = static_cast<size_t>(length) - sizeof(header);
  // The pipe exists only for a volume with the source entry (OpenSplicePipe).
  if (header.opcode == FUSE_WRITE && rest >= sizeof(fuse_write_in)) {
    fuse_write_in body;
    if (!ReadPipe(pipeIn, &body, sizeof(body))) {
      DrainPipe(pipeIn);
      return Received::kAgain;
    }
    ServeSplicedWrite(in, se, header, body, rest - sizeof(body));
    return Received::kServed;
  }
  // Anything else is served from memory as usual, in the buffer made at
  // mount (a splice takes at most kRequestBytes).
  if (in.spliced.size() < static_cast<size_t>(length)) {
    DrainPipe(pipeIn);
    ReplyDirectly(se, header.unique, -EIO);
    return Received::kAgain;
  }
  std::memcpy(in.spliced.data(), &header, sizeof(header));
  if (!ReadPipe(pipeIn, in.spliced.data() + sizeof(header), rest)) {
    DrainPipe(pipeIn);
    return Received::kAgain;
  }
  *request = fuse_buf{};
  request->size = static_cast<size_t>(length);
  request->mem = in.spliced.data();
  return Received::kReceived;
}

}  // namespace orbelune::bridge
