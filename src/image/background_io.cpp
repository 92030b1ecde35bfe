/*
 * Passes large pieces round a loop between a caller and a worker thread: filled ones travel
 * through a first-in, first-out queue, used ones come back through spare_. When writing, Reserve
 * and Advance fill current_, Hand trades it for an empty piece, and Finish must come last to learn
 * whether the writes succeeded. When reading, Work fills pieces ahead and Next trades the consumed
 * one for the next. Each class has one condition variable for both directions.
 */
#include "image/background_io.h"

#include <algorithm>
#include <cstring>

namespace orbelune::image {

// --- writing -----------------------------------------------------------------

WriteBehind::WriteBehind(DurableOutput& out) : out_(out) {
  current_.bytes.resize(kPieceBytes);
  worker_ = std::thread([this] { Work(); });
}

WriteBehind::~WriteBehind() {
  // After Finish the worker is already joined, and a second join would throw.
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    done_ = true;
    failed_ = true;  // what is still queued is dropped
  }
  changed_.notify_all();
  worker_.join();
}

unsigned char* WriteBehind::Reserve(size_t n) {
  // A request never straddles pieces: with 4194000 of 4194304 bytes used, asking for 1000 hands
  // the piece over with 304 bytes unused; only its used bytes get written.
  if (current_.used + n > current_.bytes.size()) Hand();
  return current_.bytes.data() + current_.used;
}

bool WriteBehind::Failed() {
  std::lock_guard<std::mutex> hold(mutex_);
  return failed_;
}

// Queues the caller's piece and gives it an empty one: a spare, a new one
// while fewer than kPieces exist, or the next the worker has written.
void WriteBehind::Hand() {
  std::unique_lock<std::mutex> hold(mutex_);
  queued_.push_back(std::move(current_));
  changed_.notify_all();
  if (spare_.empty() && made_ < kPieces) {
    ++made_;
    // Allocating needs no shared state, so the worker can go on meanwhile.
    hold.unlock();
    current_ = Piece{std::vector<unsigned char>(kPieceBytes), 0};
    return;
  }
  changed_.wait(hold, [this] { return !spare_.empty(); });
  current_ = std::move(spare_.back());
  spare_.pop_back();
}

void WriteBehind::Work() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return !queued_.empty() || done_; });
    // Checked before done_ matters, so pieces queued ahead of the end are still taken.
    if (queued_.empty()) return;
    Piece piece = std::move(queued_.front());
    queued_.pop_front();
    // After a failure pieces are still recycled unwritten; otherwise Hand could wait forever for a
    // spare.
    if (!failed_) {
      hold.unlock();
      std::string error;
      const bool written = out_.Write(piece.bytes.data(), piece.used, &error);
      hold.lock();
      if (!written && !failed_) {
        failed_ = true;
        error_ = error;
      }
    }
    piece.used = 0;
    spare_.push_back(std::move(piece));
    changed_.notify_all();
  }
}

bool WriteBehind::Finish(std::string* error) {
  if (current_.used > 0) Hand();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  worker_.join();
  // The join makes reading these without the lock sound.
  if (failed_) *error = error_;
  return !failed_;
}

// --- reading -----------------------------------------------------------------

ReadAhead::ReadAhead(DurableInput& in) : in_(in) {
  worker_ = std::thread([this] { Work(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // stop_ is looked at only between pieces, so this may wait for a whole piece to be read.
  worker_.join();
}

void ReadAhead::Work() {
  size_t made = 0;
  for (;;) {
    Piece piece;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] { return stop_ || !spare_.empty() || made < kPieces; });
      if (stop_) return;
      if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (piece.bytes.empty()) {
      ++made;
      piece.bytes.resize(kPieceBytes);
    }
    piece.used = 0;
    bool end = false, failed = false;
    std::string error;
    // A read may return less than asked, so it repeats until the piece is full, the file ends or a
    // read fails.
    while (piece.used < piece.bytes.size()) {
      size_t got = 0;
      if (!in_.Read(piece.bytes.data() + piece.used, piece.bytes.size() - piece.used, &got,
                    &error)) {
        failed = true;
        break;
      }
      if (got == 0) {
        end = true;
        break;
      }
      piece.used += got;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // Bytes read before an end or error go ahead of the mark, so the caller still receives them.
    if (piece.used > 0) filled_.push_back(std::move(piece));
    if (end || failed) {
      error_ = failed ? error : std::string();
      filled_.push_back(Piece{});  // the end mark: no bytes at all
      ended_ = true;
    }
    changed_.notify_all();
    if (ended_) return;
  }
}

// The next piece from the worker; false at the end of the file or after a
// read error (then *error says why), for this and every later call.
bool ReadAhead::Next(std::string* error) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!current_.bytes.empty()) {
    spare_.push_back(std::move(current_));
    // Also zeroes used, keeping it equal to taken_, so reads after the end come back here.
    current_ = Piece{};
    taken_ = 0;
    changed_.notify_all();
  }
  changed_.wait(hold, [this] { return !filled_.empty(); });
  // The mark stays queued, which is why later calls fail alike.
  if (filled_.front().bytes.empty()) {
    *error = error_;
    return false;
  }
  current_ = std::move(filled_.front());
  filled_.pop_front();
  taken_ = 0;
  return true;
}

bool ReadAhead::ReadExact(void* destination, size_t count, std::string* error) {
  auto to = static_cast<unsigned char*>(destination);
  while (count > 0) {
    if (taken_ == current_.used && !Next(error)) return false;
    const size_t n = std::min(count, current_.used - taken_);
    std::memcpy(to, current_.bytes.data() + taken_, n);
    taken_ += n;
    to += n;
    count -= n;
    position_ += n;
  }
  return true;
}

const unsigned char* ReadAhead::ReadInPlace(size_t count, unsigned char* spare,
                                            std::string* error) {
  if (taken_ == current_.used && !Next(error)) return nullptr;
  // With 100 bytes left and 300 wanted, ReadExact joins 100 from this piece and 200 from the next.
  if (current_.used - taken_ < count) return ReadExact(spare, count, error) ? spare : nullptr;
  const unsigned char* bytes = current_.bytes.data() + taken_;
  taken_ += count;
  position_ += count;
  return bytes;
}

}  // namespace orbelune::image
