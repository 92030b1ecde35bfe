// The fixture every behaviour case runs in: a client of the kind this run
// was started for, inside a directory of the case's own on the drive, and
// the few whole-file helpers the cases share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "behaviour/drive_client.h"
#include "support/pattern.h"

namespace orbelune::behaviour {

// The client for one case, already inside this run's directory on the
// drive (`runDirectory`); null with the reason to skip, or null and empty
// when the drive failed to come up (the reason is already reported).
std::unique_ptr<DriveClient> MakeClient(std::u16string* runDirectory, std::string* skip);
// Whether cases share the drive (and must clear up after themselves).
bool SharedDrive();

using test::Pattern;

inline std::u16string Ascii(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline void PrintTo(const Entry& e, std::ostream* out) {
  *out << ::testing::PrintToString(e.name);
  if (e.directory) {
    *out << " directory";
  } else {
    *out << " file of " << e.size;
  }
}

// Why a case about a file that stays open after its name is gone does not
// apply to a client.
inline constexpr const char* kKeepsNamesOfOpenFiles =
    "this client keeps the name of an open file until it is closed";

class Behaviour : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  DriveClient& c() { return *client_; }

  // Whole files, through a handle of their own.
  Answer Put(const std::u16string& path, const Bytes& data);
  Bytes Get(const std::u16string& path);
  Bytes ReadAll(DriveClient::Handle h);
  // Names in listing order; sizes and kinds through List itself.
  std::vector<std::u16string> Names(const std::u16string& path);
  // The size, or UINT64_MAX when the item cannot be stated.
  uint64_t SizeOf(const std::u16string& path);
  uint64_t FreeBytes();
  // Free space reaches `expected` (closes on a mount complete a little later).
  void ExpectFreeBytes(uint64_t expected);

 private:
  void RemoveTree(const std::u16string& path);

  std::unique_ptr<DriveClient> client_;
  std::u16string runDirectory_;
  std::u16string caseDirectory_;
};

}  // namespace orbelune::behaviour
