/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, and measures names by the UTF-8
 * bytes they would take. The strict and the replacing conversion share one decoder and differ only
 * in how they treat bytes it refuses. In the other direction, writing and measuring read code
 * points through the same helper, so they agree on pairs and lone surrogates. No state is kept
 * between calls.
 */
#include "core/text.h"

#include <cstdint>

namespace orbelune {

std::u16string UpperAscii(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
  }
  return out;
}

namespace {

// The code point of the well-formed UTF-8 sequence at text[i] and its length
// in bytes; false for anything else (overlong forms, surrogates, values past
// U+10FFFF, sequences cut short).
bool DecodeOne(std::string_view text, size_t i, uint32_t* code, size_t* length) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  uint32_t c = byte(i);
  size_t extra;
  uint32_t min;
  if (c < 0x80) {
    extra = 0;
    min = 0;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1;
    c &= 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    c &= 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    c &= 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  // i + extra is the last byte of the sequence, so this must come before the loop reads it: E2 82
  // at the end of the text is refused here.
  if (i + extra >= text.size()) return false;
  for (size_t k = 1; k <= extra; ++k) {
    uint32_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  // min catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80. ED A0 80 gives the
  // surrogate 0xD800, and F4 90 80 80 gives 0x110000.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  *code = c;
  *length = extra + 1;
  return true;
}

void AppendUtf16(uint32_t c, std::u16string* out) {
  // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 make D83D DE00.
  if (c >= 0x10000) {
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(c));
  }
}

}  // namespace

bool Utf16FromUtf8(std::string_view text, std::u16string* out) {
  out->clear();
  // Enough for any input, as no sequence gives more UTF-16 units than it has bytes.
  out->reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    size_t length = 0;
    if (!DecodeOne(text, i, &c, &length)) return false;
    AppendUtf16(c, out);
    i += length;
  }
  return true;
}

std::u16string Utf16FromUtf8Replacing(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    size_t length = 0;
    if (DecodeOne(text, i, &c, &length)) {
      AppendUtf16(c, &out);
      i += length;
    } else {
      out.push_back(u'\uFFFD');
      // Moves one byte only, so a good character after a broken sequence survives: E2 82 41 gives
      // two U+FFFD and then A.
      ++i;
    }
  }
  return out;
}

namespace {

// Lies above U+10FFFF, so no real code point equals it.
constexpr uint32_t kLone = 0xFFFFFFFF;

// The code point at text[i], i moved past it; kLone for a surrogate without
// its pair.
uint32_t NextCodePoint(std::u16string_view text, size_t* i) {
  const uint32_t c = text[(*i)++];
  if (c < 0xD800 || c > 0xDFFF) return c;
  // The second unit is consumed only when it completes the pair; after D800 0041 the A is left for
  // the next call.
  if (c <= 0xDBFF && *i < text.size() && text[*i] >= 0xDC00 && text[*i] <= 0xDFFF)
    return 0x10000 + ((c - 0xD800) << 10) + (text[(*i)++] - 0xDC00);
  return kLone;
}

size_t Utf8Bytes(uint32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t c = NextCodePoint(text, &i);
    if (c == kLone) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

size_t Utf8Length(std::u16string_view text) {
  size_t bytes = 0;
  for (size_t i = 0; i < text.size();) {
    const uint32_t c = NextCodePoint(text, &i);
    // A lone surrogate counts three bytes, the size of the U+FFFD that Utf8FromUtf16 writes for
    // it.
    bytes += Utf8Bytes(c == kLone ? 0xFFFD : c);
  }
  return bytes;
}

NameReach ReachOfName(std::u16string_view name) {
  size_t bytes = 0;
  for (size_t i = 0; i < name.size();) {
    const uint32_t c = NextCodePoint(name, &i);
    if (c == kLone) return NameReach::kLoneSurrogate;
    bytes += Utf8Bytes(c);
  }
  // Judged after the whole name is read, so a lone surrogate anywhere outranks the length. 85
  // three-byte characters make 255 bytes and still pass; 86 do not.
  return bytes > kMaxNameUtf8Bytes ? NameReach::kTooLongForLinux : NameReach::kBoth;
}

}  // namespace orbelune
