// Text conversions between the kernel's UTF-8 paths and the volume's UTF-16
// backslash paths.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace orbelune {

// The volume makes no name longer than this either (core/text.h).
inline constexpr size_t kMaxNameBytes = kMaxNameUtf8Bytes;

// "/a/b" becomes "\a\b" and "/" becomes "\". Answers 0 or a negative errno:
// -ENAMETOOLONG for a component over 255 bytes, -EINVAL for a backslash in a
// name (the volume would take it for a separator) or for text that is not
// UTF-8.
int VolumePathFromFuse(std::string_view path, std::u16string* out);

}  // namespace orbelune
