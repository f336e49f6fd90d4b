// A small blocking HTTP client on libcurl for talking to Google's OAuth and
// Drive endpoints.
//
// Every request runs under the caller's Context (a stop request aborts it
// mid-transfer) and under limits of its own: a connect time-out, a stall
// time-out (the transfer made no progress for a while) and, for requests
// whose size is bounded, a total time-out. A request therefore never hangs
// forever, even when the caller passed a context without a deadline; uploads
// run while a drive file's lock is held, so that matters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace halvora::gdrive {

struct HttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // The transfer is abandoned when fewer than one byte per second moved
  // during this long.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  // Cap on the whole request; zero leaves only the context's deadline and
  // the stall rule (used for downloads of unbounded size).
  std::chrono::milliseconds total{std::chrono::minutes(2)};
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, either whole in memory or produced by a reader. A reader fills
  // up to len bytes and returns how many it wrote, 0 at the end, or -1 to
  // abort the request.
  std::string body;
  std::function<int64_t(char* buf, size_t len)> bodyReader;
  int64_t bodyLength = -1;  // with bodyReader: the exact number of bytes it yields
  bool hasBody = false;     // send a body (possibly empty) and its length
  // Where a successful (2xx) answer's body goes instead of HttpResponse::body
  // (the answer so far, headers included, comes along); returning false
  // aborts the transfer. Error answers are always collected.
  std::function<bool(const char* data, size_t len, const HttpResponse& head)> bodySink;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  int64_t contentLength = -1;  // as declared by the server; -1 when not declared

  // The first header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Sends the request and collects the answer. Any HTTP status is a success
// here; a failure means no complete answer arrived (connection, time-out,
// cancellation or the body reader/sink gave up). The error's kind is
// kCancelled or kTimeout when the context or a limit ended the request.
base::Result<HttpResponse> DoHTTP(const base::Context& ctx, const HttpRequest& req, const HttpLimits& limits);

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string URLEscape(std::string_view s);
// "a=1&b=2" from pairs, each part escaped.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& kv);
// Decodes one query or form component ("+" is a space).
std::string URLUnescape(std::string_view s);

}  // namespace halvora::gdrive
