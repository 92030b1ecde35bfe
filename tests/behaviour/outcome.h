// What a request came to, in words every client shares. Each client maps its
// native answer (an NTSTATUS, an errno, a Win32 error) onto one of these, so
// a case states its expectation once for every way of reaching the drive.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace orbelune::behaviour {

enum class Outcome {
  kOk,
  kNotFound,      // no such item, or a directory on the way is missing
  kExists,        // the name is taken
  kNotEmpty,      // a directory with children
  kIsDirectory,   // a file request on a directory
  kNotDirectory,  // a directory request on a file
  kInvalid,       // a name or argument the drive refuses
  kNoSpace,       // the drive is full
  kTooLarge,      // a length past the whole drive (POSIX has a word for it)
  kDenied,        // refused by an attribute or a rule of the drive
  kUnsupported,   // a request the drive does not serve
  kIoError,       // the store failed
  kOther,         // anything else; the native answer says what
};

const char* NameOf(Outcome outcome);
void PrintTo(Outcome outcome, std::ostream* out);

// An outcome with the native answer it came from, for failure messages.
struct Answer {
  Outcome outcome = Outcome::kOk;
  std::string native;

  bool ok() const { return outcome == Outcome::kOk; }
  friend bool operator==(const Answer& a, Outcome o) { return a.outcome == o; }
};
void PrintTo(const Answer& answer, std::ostream* out);

inline Answer Ok() {
  return Answer{};
}

// The volume's NTSTATUS, as the in-process client receives it and as a
// Windows client can read it back after a failed call.
Answer AnswerFromStatus(uint32_t status);

}  // namespace orbelune::behaviour
