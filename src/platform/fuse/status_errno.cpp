/*
 * Turns a volume's NTSTATUS into a positive errno by a front-to-back scan of a constant table.
 * Several statuses may share one errno: a missing name, a missing path and a missing file each
 * give ENOENT.
 */
#include "platform/fuse/status_errno.h"

#include <cerrno>

namespace orbelune {

int ErrnoFromStatus(NTSTATUS status) {
  struct Row {
    NTSTATUS status;
    int error;
  };
  static constexpr Row kTable[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
      {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
      {STATUS_NO_SUCH_FILE, ENOENT},
      {STATUS_OBJECT_NAME_INVALID, EINVAL},
      {STATUS_OBJECT_NAME_COLLISION, EEXIST},
      {STATUS_ACCESS_DENIED, EACCES},
      {STATUS_CANNOT_DELETE, EPERM},
      {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
      {STATUS_NOT_A_DIRECTORY, ENOTDIR},
      {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
      {STATUS_DISK_FULL, ENOSPC},
      {STATUS_INVALID_PARAMETER, EINVAL},
      {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
      {STATUS_NOT_IMPLEMENTED, EOPNOTSUPP},
      {STATUS_INVALID_DEVICE_REQUEST, EOPNOTSUPP},
      {STATUS_IO_DEVICE_ERROR, EIO},
  };
  for (const Row& row : kTable) {
    if (row.status == status) return row.error;
  }
  // A status without a row comes back as an I/O error, so an unlisted one cannot pass for success.
  return EIO;
}

}  // namespace orbelune
