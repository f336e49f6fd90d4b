#include "Halvora/client/daemon_client.h"

#include <curl/curl.h>

#include <mutex>

namespace halvora::app {
namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // An answer the app reads is small; a runaway one is cut, not buffered.
  if (body->size() > (size_t{16} << 20)) return 0;
  body->append(data, size * n);
  return size * n;
}

// A POST when post is given, else a GET. A cut-off reply is no reply: its
// body is dropped with its status.
HttpAnswer Request(const std::string& url, std::chrono::milliseconds timeout, const std::string* post) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer answer;
  CURL* c = curl_easy_init();
  if (!c) return answer;
  curl_slist* headers = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (post) {
    if (!post->empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.body.clear();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return answer;
}

}  // namespace

HttpAnswer HttpGet(const std::string& url, std::chrono::milliseconds timeout) { return Request(url, timeout, nullptr); }

HttpAnswer HttpPost(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
  return Request(url, timeout, &body);
}

}  // namespace halvora::app
