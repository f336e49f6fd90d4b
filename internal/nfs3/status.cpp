// Error kind to NFS status, the table every procedure answers through.
#include "nfs3/status.h"

#include <cerrno>

namespace halvora::nfs3 {

using base::ErrorKind;

// Looks the error up by its kind first, and only kinds without a case here fall through to the
// errno. For example, an error of kind kPermission answers kAccess (13). An error whose kind has
// no case and whose errno is EROFS answers kReadOnlyFs.
NfsStatus StatusFromError(const base::Error& err) {
  switch (err.kind()) {
    case ErrorKind::kNotFound: return NfsStatus::kNoEnt;
    case ErrorKind::kExists: return NfsStatus::kExist;
    case ErrorKind::kNotDir: return NfsStatus::kNotDir;
    case ErrorKind::kIsDir: return NfsStatus::kIsDir;
    case ErrorKind::kNotEmpty: return NfsStatus::kNotEmpty;
    case ErrorKind::kPermission: return NfsStatus::kAccess;
    case ErrorKind::kInvalid: return NfsStatus::kInvalid;
    case ErrorKind::kStale: return NfsStatus::kStale;
    case ErrorKind::kBadHandle: return NfsStatus::kBadHandle;
    case ErrorKind::kNotSupported: return NfsStatus::kNotSupported;
    case ErrorKind::kNoSpace: return NfsStatus::kNoSpace;
    case ErrorKind::kNameTooLong: return NfsStatus::kNameTooLong;
    default: break;
  }
  // Errors without a kind of their own may still say what they are through
  // the local errno; these have no kind but have an NFS status.
  switch (err.err_no()) {
    case EROFS: return NfsStatus::kReadOnlyFs;
    case EDQUOT: return NfsStatus::kDQuot;
    case EFBIG: return NfsStatus::kFBig;
    case EXDEV: return NfsStatus::kXdev;
    case EMLINK: return NfsStatus::kMLink;
    // Any other errno, zero included, answers NFS3ERR_IO, so every error reaches the client as
    // some failure status and never as kOk.
    default: return NfsStatus::kIO;
  }
}

// Gives the symbolic protocol name of a status. Each enumerator has its own case, so there is no
// default.
std::string_view StatusName(NfsStatus s) {
  switch (s) {
    case NfsStatus::kOk: return "NFS3_OK";
    case NfsStatus::kPerm: return "NFS3ERR_PERM";
    case NfsStatus::kNoEnt: return "NFS3ERR_NOENT";
    case NfsStatus::kIO: return "NFS3ERR_IO";
    case NfsStatus::kNxio: return "NFS3ERR_NXIO";
    case NfsStatus::kAccess: return "NFS3ERR_ACCES";
    case NfsStatus::kExist: return "NFS3ERR_EXIST";
    case NfsStatus::kXdev: return "NFS3ERR_XDEV";
    case NfsStatus::kNoDev: return "NFS3ERR_NODEV";
    case NfsStatus::kNotDir: return "NFS3ERR_NOTDIR";
    case NfsStatus::kIsDir: return "NFS3ERR_ISDIR";
    case NfsStatus::kInvalid: return "NFS3ERR_INVAL";
    case NfsStatus::kFBig: return "NFS3ERR_FBIG";
    case NfsStatus::kNoSpace: return "NFS3ERR_NOSPC";
    case NfsStatus::kReadOnlyFs: return "NFS3ERR_ROFS";
    case NfsStatus::kMLink: return "NFS3ERR_MLINK";
    case NfsStatus::kNameTooLong: return "NFS3ERR_NAMETOOLONG";
    case NfsStatus::kNotEmpty: return "NFS3ERR_NOTEMPTY";
    case NfsStatus::kDQuot: return "NFS3ERR_DQUOT";
    case NfsStatus::kStale: return "NFS3ERR_STALE";
    case NfsStatus::kRemote: return "NFS3ERR_REMOTE";
    case NfsStatus::kBadHandle: return "NFS3ERR_BADHANDLE";
    case NfsStatus::kNotSync: return "NFS3ERR_NOT_SYNC";
    case NfsStatus::kBadCookie: return "NFS3ERR_BAD_COOKIE";
    case NfsStatus::kNotSupported: return "NFS3ERR_NOTSUPP";
    case NfsStatus::kTooSmall: return "NFS3ERR_TOOSMALL";
    case NfsStatus::kServerFault: return "NFS3ERR_SERVERFAULT";
    case NfsStatus::kBadType: return "NFS3ERR_BADTYPE";
    case NfsStatus::kJukebox: return "NFS3ERR_JUKEBOX";
  }
  // Reached only for a value that matches no enumerator, such as a status built by casting an
  // unknown uint32_t.
  return "NFS3ERR_?";
}

}  // namespace halvora::nfs3
