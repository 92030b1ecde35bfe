// Eight bytes a step from eight tables, or the SSE4.2 crc32 instruction when
// the processor has it (many times faster: saving a drive must keep up with
// the disk).
#include "image/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define ORBELUNE_CRC32C_SSE42 1
#endif

namespace orbelune {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 reflected

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

uint64_t LoadLittle64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

#ifdef ORBELUNE_CRC32C_SSE42
// The crc32 instruction takes three cycles before its result can feed the
// next one, but starts one each cycle: three streams over three stretches
// of a long buffer run at once, and are then joined. Joining moves a
// stream's register past the bytes that follow it, as if they were zeros
// (a linear map over GF(2), applied through four 256-entry tables).
constexpr size_t kStretch = 8192;

using Matrix = std::array<uint32_t, 32>;

constexpr uint32_t Times(const Matrix& m, uint32_t v) {
  uint32_t sum = 0;
  for (size_t i = 0; v != 0; ++i, v >>= 1)
    if (v & 1) sum ^= m[i];
  return sum;
}

constexpr Matrix Square(const Matrix& m) {
  Matrix s{};
  for (size_t i = 0; i < 32; ++i) s[i] = Times(m, m[i]);
  return s;
}

// The map that runs the register over `bytes` zero bytes (a power of two).
constexpr Matrix ZerosMap(size_t bytes) {
  Matrix bit{};  // one zero bit
  bit[0] = kPolynomial;
  for (size_t i = 1; i < 32; ++i) bit[i] = 1u << (i - 1);
  Matrix m = Square(Square(Square(bit)));  // one zero byte
  for (; bytes > 1; bytes >>= 1) m = Square(m);
  return m;
}

using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

ShiftTables MakeShift() {
  const Matrix m = ZerosMap(kStretch);
  ShiftTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    for (int k = 0; k < 4; ++k) t[k][n] = Times(m, n << (8 * k));
  }
  return t;
}

uint32_t Shift(const ShiftTables& t, uint32_t crc) {
  return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^ t[3][crc >> 24];
}

__attribute__((target("sse4.2"))) uint32_t HardwareCrc(const unsigned char* p, size_t n,
                                                       uint32_t crc) {
  static const ShiftTables shift = MakeShift();
  uint64_t c0 = crc;
  while (n >= 3 * kStretch) {
    uint64_t c1 = 0, c2 = 0;
    for (const unsigned char* end = p + kStretch; p < end; p += 8) {
      uint64_t v0, v1, v2;
      std::memcpy(&v0, p, 8);
      std::memcpy(&v1, p + kStretch, 8);
      std::memcpy(&v2, p + 2 * kStretch, 8);
      c0 = _mm_crc32_u64(c0, v0);
      c1 = _mm_crc32_u64(c1, v1);
      c2 = _mm_crc32_u64(c2, v2);
    }
    c0 = Shift(shift, static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
    c0 = Shift(shift, static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c2);
    p += 2 * kStretch;
    n -= 3 * kStretch;
  }
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c0 = _mm_crc32_u64(c0, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c0);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool HasSse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t Crc32cPortable(const void* bytes, size_t count, uint32_t previous) {
  auto p = static_cast<const unsigned char*>(bytes);
  uint32_t c = ~previous;
  while (count >= 8) {
    const uint64_t v = LoadLittle64(p) ^ c;
    c = kTables[7][v & 0xFF] ^ kTables[6][(v >> 8) & 0xFF] ^ kTables[5][(v >> 16) & 0xFF] ^
        kTables[4][(v >> 24) & 0xFF] ^ kTables[3][(v >> 32) & 0xFF] ^ kTables[2][(v >> 40) & 0xFF] ^
        kTables[1][(v >> 48) & 0xFF] ^ kTables[0][v >> 56];
    p += 8;
    count -= 8;
  }
  while (count-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

uint32_t Crc32c(const void* bytes, size_t count, uint32_t previous) {
#ifdef ORBELUNE_CRC32C_SSE42
  if (HasSse42()) return ~HardwareCrc(static_cast<const unsigned char*>(bytes), count, ~previous);
#endif
  return Crc32cPortable(bytes, count, previous);
}

}  // namespace orbelune
