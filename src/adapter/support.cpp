#include <algorithm>
#include <cstring>

#include "adapter/callback_support.h"

namespace orbelune::adapter {

tfileitem* LookupExisting(FileTree& tree, const WCHAR* FileName) {
  std::u16string upper = UpperAscii(NameView(FileName));
  LookupResult found = tree.LookupPath(upper);
  return found.status == STATUS_SUCCESS ? found.item : nullptr;
}

NTSTATUS CheckNewName(std::u16string_view upperName) {
  // Upper-casing moves only ASCII, so the name as given reaches as far.
  if (upperName.empty() || upperName.size() > kMaxComponentLength ||
      ReachOfName(upperName) != NameReach::kBoth) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CheckNewPlace(const LookupResult& found) {
  // A path that runs through a file names nothing that could ever exist.
  if (found.item->Kind != fkDirectory) return STATUS_OBJECT_PATH_NOT_FOUND;
  return CheckNewName(found.remainder);
}

namespace {

// Names the shell would fill with its own bookkeeping; never created here.
constexpr std::u16string_view kReservedNames[] = {u"$RECYCLE.BIN", u"SYSTEM VOLUME INFORMATION"};

bool IsReserved(std::u16string_view upperName) {
  for (std::u16string_view reserved : kReservedNames) {
    if (upperName == reserved) return true;
  }
  return false;
}

}  // namespace

NTSTATUS NewItem(FileTree& tree, const LookupResult& found, std::u16string_view fileName,
                 uint32_t kind, uint32_t attributes, tfileitem** created) {
  tfileitem* parent = found.item;
  std::u16string_view upperName = found.remainder;
  if (IsReserved(upperName)) return STATUS_NO_SUCH_FILE;
  // Upper-casing keeps every position, so the name in its own case sits at
  // the same place in the name as received.
  *created = tree.AddItem(parent, fileName.substr(fileName.size() - upperName.size()), upperName,
                          kind, attributes);
  return STATUS_SUCCESS;
}

bool HasOverlongComponent(std::u16string_view path) {
  size_t run = 0;
  for (char16_t unit : path) {
    run = unit == u'\\' ? 0 : run + 1;
    if (run > kMaxComponentLength) return true;
  }
  return false;
}

bool IsWithin(const tfileitem* item, const tfileitem* ancestor) {
  for (;;) {
    if (item == ancestor) return true;
    if (item->Parent == item || item->Parent == nullptr) return false;
    item = item->Parent;
  }
}

}  // namespace orbelune::adapter
