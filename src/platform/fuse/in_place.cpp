#include "platform/fuse/in_place.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fuse/request_support.h"

namespace orbelune::bridge {

namespace {

// Gathers a read's pieces by address and hands them to the door's reply, in
// the door's reply buffers: a read allocates nothing unless it needs more
// than they hold.
class ReplySink {
 public:
  ReplySink(Door& door, uint64_t unique)
      : door_(door), unique_(unique), pieces_(door.replyPieces()), room_(door.replyRoom()) {
    pieces_.clear();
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
    const std::vector<iovec>& pieces = self->pieces_;
    return self->door_.Reply(self->unique_, 0, pieces.data(), pieces.size()) ? 0 : 1;
  }

  Door& door_;
  uint64_t unique_;
  std::vector<iovec>& pieces_;
  std::vector<unsigned char>& room_;
  bool roomLent_ = false;
  // Beyond the door's room: a second room, or a larger one.
  std::vector<std::vector<unsigned char>> rooms_;
  bool sent_ = false;
};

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
int WriteFromPipe(Door& door, OpenHandle& h, uint32_t length, off_t offset) {
  Instance& in = door.instance();
  uint32_t done = 0;
  PipeSource pipe{door.pipeOut()};
  ORBELUNE_BYTE_SOURCE source{&pipe, &TakeFromPipe};
  NTSTATUS status = in.client.WriteFrom(h, source, length, &done, offset);
  return WriteAnswer(in, WriteOutcome(status, done, length, pipe.gaveOut),
                     static_cast<uint64_t>(offset) + length);
}

}  // namespace

bool ReplyReadInPlace(Door& door, const KernelRequest& request) {
  Instance& in = door.instance();
  if (!in.client.CanMoveInPlace() || request.bodyLength < sizeof(fuse_read_in)) return false;
  const uint64_t unique = request.header.unique;
  fuse_read_in body;
  std::memcpy(&body, request.body, sizeof(body));
  // The handle is the one the open handed the kernel, as libfuse's would be.
  auto* h = reinterpret_cast<OpenHandle*>(body.fh);
  if (h == nullptr) {
    door.Reply(unique, -EBADF);
    return true;
  }
  int error = 0;
  bool sent = false;
  try {
    // Only making the sink can throw (no memory); the client catches what
    // the volume throws.
    ReplySink reply(door, unique);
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
  if (!sent) door.Reply(unique, error);
  return true;
}

void ServeSplicedWrite(Door& door, const KernelRequest& request) {
  const fuse_write_in& body = request.write;
  int result = -EIO;
  if (body.size <= request.waiting) {
    auto* h = reinterpret_cast<OpenHandle*>(body.fh);
    if (h == nullptr) {
      result = -EBADF;
    } else {
      result = Guarded(
          [&] { return WriteFromPipe(door, *h, body.size, static_cast<off_t>(body.offset)); });
    }
  }
  DrainPipe(door.pipeOut());
  fuse_write_out written{};
  written.size = result < 0 ? 0 : static_cast<uint32_t>(result);
  door.Reply(request.header.unique, result < 0 ? result : 0, &written, sizeof(written));
}

}  // namespace orbelune::bridge
