// CRC32C against published check values, and the processor's instruction
// against the table-driven computation wherever they may part: every length
// around the 8-byte steps, at every alignment, and in pieces.
#include "image/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/pattern.h"

namespace orbelune::test {
namespace {

TEST(Crc32c, PublishedCheckValues) {
  const std::string digits = "123456789";
  const std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
  EXPECT_EQ(Crc32c(digits.data(), digits.size()), 0xE3069283u);
  EXPECT_EQ(Crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(ones.data(), ones.size()), 0x62A8AB43u);
  EXPECT_EQ(Crc32cPortable(digits.data(), digits.size()), 0xE3069283u);
  EXPECT_EQ(Crc32c(nullptr, 0), 0u);
}

TEST(Crc32c, EveryPathAgreesAtAnyLengthAlignmentAndSplit) {
  const std::vector<uint8_t> bytes = Pattern(7, 300);
  for (size_t at = 0; at < 8; ++at) {
    for (size_t n = 0; n + at <= 200; ++n) {
      const uint8_t* p = bytes.data() + at;
      const uint32_t whole = Crc32cPortable(p, n);
      ASSERT_EQ(Crc32c(p, n), whole) << "at " << at << " n " << n;
      ASSERT_EQ(Crc32c(p + n / 3, n - n / 3, Crc32c(p, n / 3)), whole) << "at " << at << " n " << n;
    }
  }
}

TEST(Crc32c, LongBuffersAgreeAroundTheStretchesTheInstructionRunsAtOnce) {
  const std::vector<uint8_t> bytes = Pattern(8, 100000);
  for (size_t n : {24575, 24576, 24577, 24583, 49152, 73727, 99999}) {
    ASSERT_EQ(Crc32c(bytes.data() + 1, n), Crc32cPortable(bytes.data() + 1, n)) << n;
    ASSERT_EQ(Crc32c(bytes.data() + 1, n, 0x12345678),
              Crc32cPortable(bytes.data() + 1, n, 0x12345678))
        << n;
  }
}

}  // namespace
}  // namespace orbelune::test
