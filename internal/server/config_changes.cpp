// How the dashboard changes the shared configuration: under the server's
// write lock, as a new published snapshot, and saved to the store only once
// the lock is released so a slow disk never holds up readers.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "server/server.h"

namespace halvora::server {

config::Config Server::changeConfig(const std::function<void(config::Config&)>& change) {
  std::unique_lock lock(mu_);
  deps_.cfg->Update(change);
  return *deps_.cfg->Get();
}

void Server::saveConfig(const config::Config& cfg) {
  if (!deps_.store) return;
  auto json = nlohmann::json::parse(config::ToJSON(cfg).dump());
  if (auto st = deps_.store->SaveJSON("user_config", json); !st)
    base::Logf("save settings: %s", st.error().message().c_str());
}

}  // namespace halvora::server
