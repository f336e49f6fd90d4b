// The setup window's and the link actions' calls to the daemon.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Halvora/client/daemon_client.h"
#include "Halvora/model/share_links.h"

namespace halvora::app {

// The status object, or nothing when the daemon gives no JSON object. The
// status answers within its own wait for the cloud's quota (5 s); a daemon
// that holds the request longer is not answering, and the setup window's
// next read tries again.
inline constexpr std::chrono::seconds kStatusReadTimeout{8};
std::optional<nlohmann::json> ReadStatus(const std::string& statusURL);

// POST /api/mount; the reply body, empty on a transport failure or after
// kMountRequestTimeout.
std::string RequestMount(const std::string& serverURL);

// POST /api/share for one path.
ShareAnswer RequestShare(const std::string& serverURL, const std::string& path, bool anyone);

}  // namespace halvora::app
