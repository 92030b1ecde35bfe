// Image files are written and read on a thread of their own, a few large
// pieces ahead of (or behind) the caller, so that the disk works while the
// caller moves bytes to or from the graphics device and checks them: saving
// and loading then take about as long as the slower of the two, not both.
//
// Threads: the caller's thread uses the public functions; one worker thread
// calls the DurableOutput or DurableInput, and nothing else touches it until
// the worker has ended. The queues, flags and error text between the two are
// under mutex_; each piece belongs to one side at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/durable_files.h"

namespace orbelune::image {

struct Piece {
  std::vector<unsigned char> bytes;  // kPieceBytes long
  size_t used = 0;
};

// Pieces in flight: one with the caller, the others queued or on the disk.
inline constexpr size_t kPieceBytes = 4u << 20;
inline constexpr size_t kPieces = 3;

class WriteBehind {
 public:
  explicit WriteBehind(DurableOutput& out);
  ~WriteBehind();  // drops what is not yet written
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Room for n bytes (at most kPieceBytes) at the end of what is written so
  // far; Advance(n) then takes them. Reserve waits while every piece is busy.
  unsigned char* Reserve(size_t n);
  void Advance(size_t n) { current_.used += n; }
  // Writes out everything; false with *error when a write failed.
  bool Finish(std::string* error);
  // A write has failed already: the caller may stop early.
  bool Failed();

 private:
  void Hand();
  void Work();

  DurableOutput& out_;
  Piece current_;  // the caller's
  size_t made_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queued_;  // filled, in file order
  std::vector<Piece> spare_;  // written, to be filled again
  bool done_ = false;         // nothing more will be queued
  bool failed_ = false;
  std::string error_;
  std::thread worker_;
};

class ReadAhead {
 public:
  explicit ReadAhead(DurableInput& in);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Exactly count bytes. False at a read error (*error says why) or when the
  // file ends first (*error stays empty).
  bool ReadExact(void* destination, size_t count, std::string* error);
  // The same, but the bytes are left where they are when they lie in one
  // piece (valid until the next call), else copied to spare (count long).
  const unsigned char* ReadInPlace(size_t count, unsigned char* spare, std::string* error);
  uint64_t Position() const { return position_; }

 private:
  bool Next(std::string* error);
  void Work();

  DurableInput& in_;
  Piece current_;  // the caller's
  size_t taken_ = 0;
  uint64_t position_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> filled_;  // read, in file order; an empty one marks the end
  std::vector<Piece> spare_;  // consumed, to be filled again
  bool stop_ = false;         // the caller is gone
  bool ended_ = false;        // the worker has queued its last piece
  std::string error_;         // why the worker ended early
  std::thread worker_;
};

}  // namespace orbelune::image
