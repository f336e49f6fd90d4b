// How a handler answers with the outcome of a call: the value on success,
// otherwise the error's text with the HTTP status its kind maps to. One
// table, so that "not found" is a 404 in every area; a handler passes a
// status of its own only where its route's contract names one.
#pragma once

#include <httplib.h>

#include "base/error.h"
#include "server/http/json_writer.h"

namespace halvora::server {

// The status that answers an error of this kind.
int HTTPStatus(base::ErrorKind kind);

// {"error": message} with status, or with the kind's status when status is 0.
void writeResult(httplib::Response& res, const base::Error& err, int status = 0);

// 200 and the value, or the error as above with failStatus.
template <class T>
void writeResult(httplib::Response& res, const base::Result<T>& result, int failStatus = 0) {
  if (result) {
    writeJSON(res, 200, *result);
  } else {
    writeResult(res, result.error(), failStatus);
  }
}

}  // namespace halvora::server
