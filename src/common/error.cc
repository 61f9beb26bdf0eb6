/*
 * Turns errno numbers into IoError values: the number picks a portable kind and is kept beside a
 * message built from the system's text.
 */
#include "src/common/error.h"

#include <cerrno>
#include <cstring>

namespace kovadb {

IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::kPermissionDenied;
    case EEXIST:
      return IoErrorKind::kAlreadyExists;
    // On Linux EAGAIN is the same number, so it arrives here too.
    case EWOULDBLOCK:
      return IoErrorKind::kWouldBlock;
    case EINVAL:
      return IoErrorKind::kInvalidInput;
    case EINTR:
      return IoErrorKind::kInterrupted;
    case ENOMEM:
      return IoErrorKind::kOutOfMemory;
    case ENOTSUP:
      return IoErrorKind::kUnsupported;
    default:
      return IoErrorKind::kOther;
  }
}

IoError IoError::from_errno(int err, std::string_view context) {
  std::string text = std::strerror(err);
  // Context "open" with ENOENT gives "open: No such file or directory" on Linux.
  std::string message = context.empty() ? text : std::string(context) + ": " + text;
  return IoError(io_error_kind_from_errno(err), std::move(message), err);
}

}  // namespace kovadb
