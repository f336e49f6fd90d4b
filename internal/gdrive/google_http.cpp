// libcurl behind DoHTTP: one easy handle per request, callbacks that feed the
// body from memory or a reader, collect headers, and stop the transfer when
// the caller's context is cancelled.
#include "base/text.h"
#include "gdrive/google_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace halvora::gdrive {

namespace {

// An error body is appended only while it is under 1 MiB (1 << 20). Each chunk is appended whole,
// so the body kept can pass that size by up to one chunk.
constexpr size_t kMaxErrorBody = 1 << 20;

// curl_global_init runs once per process, however many threads call DoHTTP.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Per-request state that the curl callbacks reach through their userdata pointer. It lives on
// DoHTTP's stack for the length of curl_easy_perform.
struct Transfer {
  const base::Context* ctx;
  const HttpRequest* req;
  HttpResponse* resp;
  CURL* curl;
  size_t bodyOffset = 0;  // into req->body when no reader is given
  // These two flags let DoHTTP replace curl's generic abort message with the side that failed.
  bool readerFailed = false;
  bool sinkFailed = false;
};

// Feeds the upload body from bodyReader when one is set, where a negative count aborts the
// transfer. Otherwise it copies from req.body at bodyOffset, and returning 0 once the body is used
// up tells curl the body has ended.
size_t ReadCb(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t cap = size * nitems;
  if (t->req->bodyReader) {
    int64_t n = t->req->bodyReader(buf, cap);
    if (n < 0) {
      t->readerFailed = true;
      return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(n);
  }
  size_t left = t->req->body.size() - t->bodyOffset;
  size_t n = std::min(left, cap);
  std::memcpy(buf, t->req->body.data() + t->bodyOffset, n);
  t->bodyOffset += n;
  return n;
}

size_t HeaderCb(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  std::string_view line(buf, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue", say): start over.
    t->resp->headers.clear();
    t->resp->contentLength = -1;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Names are trimmed and lower-cased here. That is why Header and HasHeader lower-case only the
  // name asked for.
  std::string name = Lower(base::TrimSpace(line.substr(0, colon)));
  std::string value(base::TrimSpace(line.substr(colon + 1)));
  // A Content-Length that cannot be parsed becomes -1, the same as an absent one.
  if (name == "content-length") {
    try {
      t->resp->contentLength = std::stoll(value);
    } catch (...) {
      t->resp->contentLength = -1;
    }
  }
  t->resp->headers.emplace_back(std::move(name), std::move(value));
  return n;
}

// Reads the status on every chunk, since HeaderCb does not set it. Data from a 2xx answer goes to
// bodySink or into body. A sink that returns false makes this return 0, which curl treats as a
// write error and stops the transfer.
size_t WriteCb(char* buf, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  t->resp->status = status;
  if (status >= 200 && status < 300) {
    if (t->req->bodySink) {
      if (!t->req->bodySink(buf, n, *t->resp)) {
        t->sinkFailed = true;
        return 0;
      }
    } else {
      t->resp->body.append(buf, n);
    }
    return n;
  }
  // Error pages are only read for their message.
  if (t->resp->body.size() < kMaxErrorBody) t->resp->body.append(buf, n);
  return n;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. DoHTTP maps that to a
// cancelled error when the context is cancelled.
int ProgressCb(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->ctx->Cancelled() ? 1 : 0;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return true;
  return false;
}

base::Result<HttpResponse> DoHTTP(const base::Context& ctx, const HttpRequest& req, const HttpLimits& limits) {
  // These checks come first, so a finished context fails without curl being touched.
  if (ctx.Cancelled()) return base::Fail("context canceled", base::ErrorKind::kCancelled);
  if (ctx.Expired()) return base::Fail("context deadline exceeded", base::ErrorKind::kTimeout);
  GlobalInit();

  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail("curl: cannot create a handle");
  HttpResponse resp;
  Transfer t{&ctx, &req, &resp, curl};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so a 3xx answer comes back to the caller as the response.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderCb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressCb);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // A stall is a rate under 1 byte per second for the stall time, rounded up to whole seconds. For
  // example, 2500 ms gives 3 s, and anything under 1 s gives 1 s.
  if (limits.stall.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((limits.stall.count() + 999) / 1000)));
  }
  // The tighter of the request's own cap and the context's deadline.
  long long totalMs = limits.total.count();
  // For example, a 30000 ms cap with 5000 ms left on the context gives 5000. A deadline already
  // passed gives 1 ms, so the request still times out at once instead of running uncapped.
  if (auto left = ctx.Remaining()) {
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    if (ms <= 0) ms = 1;
    if (totalMs <= 0 || ms < totalMs) totalMs = ms;
  }
  if (totalMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs));

  // Streamed answers (downloads) move through one 256 KiB buffer.
  if (req.bodySink) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (req.hasBody || req.bodyReader || !req.body.empty()) {
    // When a reader is used, bodyLength must be set, because curl is told the size before the
    // transfer starts.
    int64_t len = req.bodyReader ? req.bodyLength : static_cast<int64_t>(req.body.size());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadCb);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
  }
  // HEAD asks for no body. Any method other than a plain GET is sent as a custom verb, which also
  // replaces the PUT that upload mode would otherwise send.
  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || req.hasBody) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* hdrs = nullptr;
  // No "Expect: 100-continue" round trip before every chunk.
  hdrs = curl_slist_append(hdrs, "Expect:");
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(curl);
  // The status is read again after the transfer. This covers answers with no body, where WriteCb
  // never ran.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(curl);

  // Any completed exchange returns here, whatever its HTTP status, and the caller judges the
  // status.
  if (rc == CURLE_OK) return resp;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Cancelled())
    return base::Fail("context canceled", base::ErrorKind::kCancelled);
  std::string what = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (t.readerFailed) what = "reading the request body failed";
  if (t.sinkFailed) what = "writing the response body failed";
  base::ErrorKind kind = base::ErrorKind::kUnavailable;
  // A curl timeout becomes kTimeout, reported as the context deadline when the context has
  // expired. Every other failure is kUnavailable.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    kind = base::ErrorKind::kTimeout;
    if (ctx.Expired()) what = "context deadline exceeded";
  }
  return base::Fail(req.method + " " + req.url.substr(0, req.url.find('?')) + ": " + what, kind);
}

// Keeps letters, digits and the characters -._~ as they are. Every other byte is written as %XX in
// upper-case hex, so a space becomes %20, not +.
std::string URLEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Joins the pairs as k=v separated by &, escaping both sides. An empty list gives an empty string.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out.push_back('&');
    out += URLEscape(k);
    out.push_back('=');
    out += URLEscape(v);
  }
  return out;
}

// Decodes + as a space and %XX with two hex digits as that byte. A % not followed by two hex
// digits is kept as it is.
std::string URLUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace halvora::gdrive
