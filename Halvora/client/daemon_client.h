// HTTP to the daemon on the loopback port: the app's only way in.
#pragma once

#include <chrono>
#include <string>

#include "Halvora/model/daemon_service.h"

namespace halvora::app {

struct HttpAnswer {
  long status = 0;  // 0: no HTTP answer at all (refused, timed out)
  std::string body;
};

// One GET of url with a whole-request time-out; never throws, never blocks
// longer than the time-out.
HttpAnswer HttpGet(const std::string& url, std::chrono::milliseconds timeout);

// The same for a POST; a non-empty body is sent as JSON.
HttpAnswer HttpPost(const std::string& url, const std::string& body, std::chrono::milliseconds timeout);

// The health probe. /api/status may take up to 5 s while the cloud's quota
// is fetched, so the probe allows 6 s: a shorter limit makes a healthy
// daemon look down and gets it restarted.
inline constexpr std::chrono::milliseconds kProbeTimeout{6000};

class HttpHealthProber : public HealthProber {
 public:
  explicit HttpHealthProber(std::string url) : url_(std::move(url)) {}
  bool IsUp() override { return HttpGet(url_, kProbeTimeout).status == 200; }

 private:
  std::string url_;
};

}  // namespace halvora::app
