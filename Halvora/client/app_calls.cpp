#include "Halvora/client/app_calls.h"

#include <curl/curl.h>

#include <mutex>

#include "Halvora/model/setup_steps.h"

namespace halvora::app {
namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() > (size_t{16} << 20)) return 0;
  body->append(data, size * n);
  return size * n;
}

}  // namespace

HttpAnswer HttpPost(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer answer;
  CURL* c = curl_easy_init();
  if (!c) return answer;
  curl_slist* headers = nullptr;
  if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.body.clear();  // a cut-off reply is no reply
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return answer;
}

std::optional<nlohmann::json> ReadStatus(const std::string& statusURL) {
  const HttpAnswer a = HttpGet(statusURL, kStatusReadTimeout);
  if (a.status == 0) return std::nullopt;
  return StatusObject(a.body);
}

std::string RequestMount(const std::string& serverURL) {
  const HttpAnswer a = HttpPost(serverURL + "api/mount", "", kMountRequestTimeout);
  return a.status == 0 ? std::string() : a.body;
}

ShareAnswer RequestShare(const std::string& serverURL, const std::string& path, bool anyone) {
  const HttpAnswer a = HttpPost(serverURL + "api/share", ShareRequestBody(path, anyone), kShareRequestTimeout);
  return ShareAnswerFrom(a.status, a.body, path);
}

}  // namespace halvora::app
