// The error every drive operation reports for a path: "op path: reason",
// with the kind and errno that the NFS adapter and the mount turn back
// into the status a program sees.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvora::vfs {

inline base::Error DrivePathError(std::string_view op, std::string_view path, int e) {
  std::string prefix(op);
  prefix += " ";
  prefix += path;
  return base::Error::FromErrno(prefix, e);
}

}  // namespace halvora::vfs
