// Reading and writing a file's bytes wherever its Kind keeps them. Code that
// is not a callback (drive images) goes through here and never touches host
// blocks or store offsets itself.
//
// Threads: as the rest of the tree: the dispatch thread while mounted, else
// the main thread; a caller on the main thread while mounted holds the
// volume's lock, which keeps the dispatch thread out.
#include <cstring>

#include "tree/file_tree.h"

namespace orbelune {

namespace {

bool InsideFile(const tfileitem* item, uint64_t offset, uint64_t count) {
  if (item->Kind == fkDirectory) return false;
  const uint64_t size = static_cast<uint64_t>(item->Size);
  return offset <= size && count <= size - offset;
}

}  // namespace

NTSTATUS FileTree::ReadContent(const tfileitem* item, uint64_t offset, void* buffer,
                               uint64_t count) {
  if (!InsideFile(item, offset, count)) return STATUS_INVALID_PARAMETER;
  if (count == 0) return STATUS_SUCCESS;
  if (item->Kind == fkVram) {
    return store_.StoreRead(item->Data + offset, buffer, count) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_IO_DEVICE_ERROR;
  }
  std::memcpy(buffer, item->RamBlock() + offset, count);
  return STATUS_SUCCESS;
}

NTSTATUS FileTree::WriteContent(tfileitem* item, uint64_t offset, const void* buffer,
                                uint64_t count) {
  if (!InsideFile(item, offset, count)) return STATUS_INVALID_PARAMETER;
  if (count == 0) return STATUS_SUCCESS;
  if (item->Kind == fkVram) {
    return store_.StoreWrite(buffer, item->Data + offset, count) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_IO_DEVICE_ERROR;
  }
  std::memcpy(item->RamBlock() + offset, buffer, count);
  return STATUS_SUCCESS;
}

}  // namespace orbelune
