// The volume's text rules, in one place: names are UTF-16 and compared after
// raising ASCII a..z to A..Z only; the platforms' 8-bit text is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace orbelune {

// ASCII-only upper-casing: a..z become A..Z, every other unit stays where it
// was, so a position in the result is the same position in the input.
std::u16string UpperAscii(std::u16string_view text);

// False for malformed UTF-8 (overlong forms, surrogates, values past U+10FFFF,
// sequences cut short); *out then holds what was converted so far.
bool Utf16FromUtf8(std::string_view text, std::u16string* out);
// For text that must be taken whatever it holds: each byte that does not
// start a well-formed sequence becomes U+FFFD.
std::u16string Utf16FromUtf8Replacing(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);
// The length of Utf8FromUtf16(text), in bytes.
size_t Utf8Length(std::u16string_view text);

// The longest name Linux takes, in bytes of UTF-8 (the kernel's NAME_MAX).
inline constexpr size_t kMaxNameUtf8Bytes = 255;
// Whether both systems the drive serves can name an item so. A surrogate
// without its pair has no UTF-8 form, and Linux takes at most
// kMaxNameUtf8Bytes of a name, where Windows counts 255 UTF-16 units. The
// volume makes no item under a name either system cannot reach, and an
// image holding one is refused, so every drive saves and loads on both.
enum class NameReach { kBoth, kLoneSurrogate, kTooLongForLinux };
NameReach ReachOfName(std::u16string_view name);

}  // namespace orbelune
