// Directory listings and the enumeration of a file's named streams, which
// are ordinary items named file:stream beside the file.
#include <algorithm>
#include <string>

#include "adapter/callback_support.h"
#include "adapter/callbacks.h"

namespace orbelune {

namespace {

// Answers directory listings and stream queries by walking the item tree inside ServeShared. Both
// kinds of query resolve the path through LookupName and then hand the library's callback one
// stack-built entry per match. FindFiles and FindFilesPosix share ListChildren and differ only in
// the lambda that passes the entry on. FindStreams scans the parent's children instead, since a
// stream is a sibling of its file.
constexpr size_t kAlternateNameLength = 13;

// Copies up to the field's length and zeroes the rest of the field.
template <size_t N>
void FillField(WCHAR (&field)[N], std::u16string_view text) {
  // Text of N units or more fills the field with no terminating zero; a caller that needs one must
  // cut the text first.
  size_t n = std::min(text.size(), N);
  std::fill(std::copy_n(text.data(), n, field), field + N, WCHAR{0});
}

LookupResult LookupName(FileTree& tree, const WCHAR* FileName) {
  std::u16string upper = UpperAscii(adapter::NameView(FileName));
  LookupResult found = tree.LookupPath(upper);
  // The remainder would dangle once upper is destroyed on return, so only status and item are
  // usable by callers.
  found.remainder = {};  // points into the local copy
  return found;
}

// Each child of the directory FileName names, as a listing entry, to fill.
template <typename Fill>
NTSTATUS ListChildren(const WCHAR* FileName, bool noFill, DOKAN_FILE_INFO* info, Fill&& fill) {
  return adapter::ServeShared(info, [&](Volume&, FileTree& tree) {
    LookupResult found = LookupName(tree, FileName);
    if (found.status != STATUS_SUCCESS) return found.status;
    if (found.item->Kind != fkDirectory) return STATUS_NOT_A_DIRECTORY;
    // Checked after the lookup, so a missing path or a non-directory reports its own status even
    // when the callback is null.
    if (noFill) return STATUS_INVALID_PARAMETER;
    for (const tfileitem* child : found.item->Children) {
      WIN32_FIND_DATAW entry{};
      adapter::FillItemFields(entry, *child);
      FillField(entry.cFileName, child->Name);
      // The cut to 13 units leaves the last of the field's 14 units zero, so the short name stays
      // terminated.
      FillField(entry.cAlternateFileName,
                std::u16string_view(child->Name).substr(0, kAlternateNameLength));
      fill(&entry, *child);  // a full buffer is the library's concern
    }
    return STATUS_SUCCESS;
  });
}

}  // namespace

NTSTATUS ORBELUNE_API FindFiles(const WCHAR* FileName, PFillFindData FillFindData,
                                DOKAN_FILE_INFO* DokanFileInfo) {
  return ListChildren(
      FileName, FillFindData == nullptr, DokanFileInfo,
      [&](WIN32_FIND_DATAW* entry, const tfileitem&) { FillFindData(entry, DokanFileInfo); });
}

NTSTATUS ORBELUNE_API FindFilesPosix(const WCHAR* FileName, PFillFindDataPosix FillFindData,
                                     DOKAN_FILE_INFO* DokanFileInfo) {
  return ListChildren(FileName, FillFindData == nullptr, DokanFileInfo,
                      [&](WIN32_FIND_DATAW* entry, const tfileitem& child) {
                        ORBELUNE_POSIX_ATTRIBUTES attributes = adapter::PosixAttributesOf(child);
                        FillFindData(entry, &attributes, DokanFileInfo);
                      });
}

NTSTATUS ORBELUNE_API FindStreams(const WCHAR* FileName, PFillFindStreamData FillFindStreamData,
                                  void* FindStreamContext, DOKAN_FILE_INFO* DokanFileInfo) {
  return adapter::ServeShared(DokanFileInfo, [&](Volume&, FileTree& tree) {
    LookupResult found = LookupName(tree, FileName);
    if (found.status != STATUS_SUCCESS) return found.status;
    if (FillFindStreamData == nullptr) return STATUS_INVALID_PARAMETER;
    // The colon keeps the file itself and longer names out: for A.TXT the prefix A.TXT: matches
    // A.TXT:S but neither A.TXT nor A.TXT2.
    std::u16string prefix = found.item->UpperName + u':';
    for (const tfileitem* sibling : found.item->Parent->Children) {
      if (!std::u16string_view(sibling->UpperName).starts_with(prefix)) continue;
      WIN32_FIND_STREAM_DATA entry{};
      entry.StreamSize = sibling->Size;
      FillField(entry.cStreamName, sibling->Name);
      // A zero return from the callback ends the enumeration early, and the result is still
      // success.
      if (!FillFindStreamData(&entry, FindStreamContext)) break;
    }
    return STATUS_SUCCESS;
  });
}

}  // namespace orbelune
