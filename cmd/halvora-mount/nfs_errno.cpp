// The one NFS3-status-to-errno table (see nfs_errno.h).
#include "nfs_errno.h"

#include <cerrno>

namespace halvora::nfsmount {

int NfsStatusToErrno(uint32_t status) {
  switch (status) {
    case 0: return 0;
    case 1: return EPERM;
    case 2: return ENOENT;
    case 5: return EIO;
    case 6: return ENXIO;
    case 13: return EACCES;
    case 17: return EEXIST;
    case 18: return EXDEV;
    case 19: return ENODEV;
    case 20: return ENOTDIR;
    case 21: return EISDIR;
    case 22: return EINVAL;
    case 27: return EFBIG;
    case 28: return ENOSPC;
    case 30: return EROFS;
    case 31: return EMLINK;
    case 63: return ENAMETOOLONG;
    case 66: return ENOTEMPTY;
    case 69: return EDQUOT;
    case 70: return ESTALE;
    case 71: return EREMOTE;
    case 10001: return ESTALE;   // BADHANDLE: the server no longer knows the handle
    case 10002: return EIO;      // NOT_SYNC: a guarded change lost a race
    case 10003: return EINVAL;   // BAD_COOKIE: the listing changed under us
    case 10004: return EOPNOTSUPP;
    case 10005: return EIO;      // TOOSMALL: our buffer sizes are fixed, so a server bug
    case 10006: return EIO;      // SERVERFAULT
    case 10007: return EPERM;    // BADTYPE: mknod(2) says EPERM for an unsupported type
    case 10008: return EAGAIN;   // JUKEBOX: callers retry before it ever gets here
    default: return EIO;
  }
}

}  // namespace halvora::nfsmount
