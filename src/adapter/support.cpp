#include <algorithm>
#include <cstring>

#include "adapter/callback_support.h"

namespace orbelune::adapter {

tfileitem* ResolveHandleItem(FileTree& tree, const WCHAR* FileName, const DOKAN_FILE_INFO* info) {
  if (tfileitem* item = ContextItem(info)) return item;
  return LookupExisting(tree, FileName);
}

tfileitem* LookupExisting(FileTree& tree, const WCHAR* FileName) {
  std::u16string upper = UpperAscii(NameView(FileName));
  LookupResult found = tree.LookupPath(upper);
  return found.status == STATUS_SUCCESS ? found.item : nullptr;
}

NTSTATUS CheckNewName(std::u16string_view upperName) {
  if (upperName.empty() || upperName.size() > kMaxComponentLength) {
    return STATUS_OBJECT_NAME_INVALID;
  }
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
