/*
 * Maps errno values to error kinds and builds the Error values that need more than a constructor:
 * one from a failed system call, and one wrapping another error.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace halvora::base {

ErrorKind KindFromErrno(int e) {
  switch (e) {
    case ENOENT: return ErrorKind::kNotFound;
    case EEXIST: return ErrorKind::kExists;
    case ENOTDIR: return ErrorKind::kNotDir;
    case EISDIR: return ErrorKind::kIsDir;
    case ENOTEMPTY: return ErrorKind::kNotEmpty;
    // EACCES and EPERM both count as permission errors; any errno not listed becomes kOther.
    case EACCES:
    case EPERM: return ErrorKind::kPermission;
    case EINVAL: return ErrorKind::kInvalid;
    case ESTALE: return ErrorKind::kStale;
    case ENOTSUP: return ErrorKind::kNotSupported;
    case ENOSPC: return ErrorKind::kNoSpace;
    case ENAMETOOLONG: return ErrorKind::kNameTooLong;
    case ECANCELED: return ErrorKind::kCancelled;
    case ETIMEDOUT: return ErrorKind::kTimeout;
    default: return ErrorKind::kOther;
  }
}

Error Error::FromErrno(std::string_view prefix, int e) {
  std::string msg;
  if (!prefix.empty()) {
    msg.append(prefix);
    msg.append(": ");
  }
  msg.append(std::strerror(e));
  return Error(std::move(msg), KindFromErrno(e), e);
}

Error Error::Wrap(std::string_view prefix) const {
  // Copying first keeps kind, errno and code, and only the message gains the prefix. Wrapping with
  // "lookup" and then "open" reads "open: lookup: ...".
  Error out = *this;
  std::string msg(prefix);
  msg.append(": ");
  msg.append(message_);
  out.message_ = std::move(msg);
  return out;
}

}  // namespace halvora::base
