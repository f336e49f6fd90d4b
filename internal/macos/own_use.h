// Which of this process's own descriptors count as a use of a file, for the
// two readers of /proc (open_files.cpp and files_in_use.cpp). A regular file
// the daemon holds open (its standard error sent to a log in a cache folder,
// above all) keeps its blocks after a removal like anyone else's; the
// folders its own scans and removals walk are no use of anything, and
// neither are the program and libraries it runs from.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

namespace halvora::macos {

// Whether descriptor name of a /proc fd folder (dfd) is open on a regular
// file. The type comes from what the kernel already knows of the open file,
// so one of our own mounted drive costs no call into our own server.
inline bool OwnDescriptorIsUse(int dfd, const char* name) {
  struct statx sx {};
  return ::statx(dfd, name, AT_STATX_DONT_SYNC, STATX_TYPE, &sx) == 0 && (sx.stx_mask & STATX_TYPE) != 0 &&
         S_ISREG(sx.stx_mode);
}

}  // namespace halvora::macos
