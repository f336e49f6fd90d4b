// Error kind to HTTP status, the table every handler answers through.
#include "server/http/result.h"

namespace halvora::server {

using base::ErrorKind;

int HTTPStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kExists:
    case ErrorKind::kNotEmpty:
    case ErrorKind::kStale: return 409;
    case ErrorKind::kNotDir:
    case ErrorKind::kIsDir:
    case ErrorKind::kInvalid:
    case ErrorKind::kNameTooLong:
    case ErrorKind::kBadHandle: return 400;
    case ErrorKind::kPermission: return 403;
    case ErrorKind::kNotSupported: return 501;
    case ErrorKind::kNoSpace: return 507;
    // The daemon is closing or the cloud did not answer: worth a retry.
    case ErrorKind::kCancelled:
    case ErrorKind::kUnavailable: return 503;
    case ErrorKind::kTimeout: return 504;
    case ErrorKind::kOther: break;
  }
  return 500;
}

void writeResult(httplib::Response& res, const base::Error& err, int status) {
  writeError(res, status != 0 ? status : HTTPStatus(err.kind()), err.message());
}

}  // namespace halvora::server
