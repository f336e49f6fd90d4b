/*
 * Sends the app's three daemon requests through HttpGet and HttpPost, each with its own time-out;
 * status 0, meaning no HTTP answer at all, yields nothing or an empty body, while a share hands
 * its status to ShareAnswerFrom.
 */
#include "Halvora/client/app_calls.h"

#include "Halvora/model/setup_steps.h"

namespace halvora::app {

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
