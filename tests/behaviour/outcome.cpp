/*
 * Turns outcomes into text for test messages and NTSTATUS codes into the outcomes that clients
 * share. AnswerFromStatus looks a status up in a fixed table and keeps the code itself as text, so
 * the PrintTo overloads can show both what a request came to and the native answer behind it.
 */
#include "behaviour/outcome.h"

#include <cstdio>

#include "core/ntstatus.h"

namespace orbelune::behaviour {

const char* NameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "Ok";
    case Outcome::kNotFound:
      return "NotFound";
    case Outcome::kExists:
      return "Exists";
    case Outcome::kNotEmpty:
      return "NotEmpty";
    case Outcome::kIsDirectory:
      return "IsDirectory";
    case Outcome::kNotDirectory:
      return "NotDirectory";
    case Outcome::kInvalid:
      return "Invalid";
    case Outcome::kNoSpace:
      return "NoSpace";
    case Outcome::kTooLarge:
      return "TooLarge";
    case Outcome::kDenied:
      return "Denied";
    case Outcome::kUnsupported:
      return "Unsupported";
    case Outcome::kIoError:
      return "IoError";
    case Outcome::kOther:
      return "Other";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "?";
}

void PrintTo(Outcome outcome, std::ostream* out) {
  *out << NameOf(outcome);
}

void PrintTo(const Answer& answer, std::ostream* out) {
  *out << NameOf(answer.outcome);
  // The plain Ok() answer has no native text and prints as "Ok"; a looked-up status prints like
  // "NotFound (NTSTATUS 0xC0000034)".
  if (!answer.native.empty()) *out << " (" << answer.native << ")";
}

Answer AnswerFromStatus(uint32_t status) {
  struct Row {
    NTSTATUS status;
    Outcome outcome;
  };
  // Several statuses may share an outcome, so the mapping cannot be reversed; the native text
  // keeps them apart.
  static constexpr Row kTable[] = {
      {STATUS_SUCCESS, Outcome::kOk},
      {STATUS_OBJECT_NAME_NOT_FOUND, Outcome::kNotFound},
      {STATUS_OBJECT_PATH_NOT_FOUND, Outcome::kNotFound},
      {STATUS_NO_SUCH_FILE, Outcome::kNotFound},
      {STATUS_OBJECT_NAME_COLLISION, Outcome::kExists},
      {STATUS_DIRECTORY_NOT_EMPTY, Outcome::kNotEmpty},
      {STATUS_FILE_IS_A_DIRECTORY, Outcome::kIsDirectory},
      {STATUS_NOT_A_DIRECTORY, Outcome::kNotDirectory},
      {STATUS_OBJECT_NAME_INVALID, Outcome::kInvalid},
      {STATUS_INVALID_PARAMETER, Outcome::kInvalid},
      {STATUS_DISK_FULL, Outcome::kNoSpace},
      {STATUS_ACCESS_DENIED, Outcome::kDenied},
      {STATUS_CANNOT_DELETE, Outcome::kDenied},
      {STATUS_NOT_IMPLEMENTED, Outcome::kUnsupported},
      {STATUS_INVALID_DEVICE_REQUEST, Outcome::kUnsupported},
      {STATUS_IO_DEVICE_ERROR, Outcome::kIoError},
  };
  char text[32];
  std::snprintf(text, sizeof text, "NTSTATUS 0x%08X", static_cast<unsigned>(status));
  for (const Row& row : kTable) {
    // Compared as unsigned: where NTSTATUS is a signed type, as on Windows, error codes such as
    // 0xC0000022 are negative.
    if (static_cast<uint32_t>(row.status) == status) return Answer{row.outcome, text};
  }
  return Answer{Outcome::kOther, text};
}

}  // namespace orbelune::behaviour
