/*
 * Checks a kernel path name by name, then converts it whole and swaps the separators.
 */
#include "platform/fuse/path_text.h"

#include <cerrno>

namespace orbelune {

int VolumePathFromFuse(std::string_view path, std::u16string* out) {
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    // Counted in UTF-8 bytes, so before the conversion.
    if (name.size() > kMaxNameBytes) return -ENAMETOOLONG;
    if (name.find('\\') != std::string_view::npos) return -EINVAL;
    start = end + 1;
  }
  if (!Utf16FromUtf8(path, out)) return -EINVAL;
  for (char16_t& c : *out) {
    if (c == u'/') c = u'\\';
  }
  // Only an empty path gets here empty; "/" has already become a single backslash.
  if (out->empty()) out->push_back(u'\\');
  return 0;
}

}  // namespace orbelune
