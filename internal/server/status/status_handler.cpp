// GET /api/status (any method): the status object, built from a copy of the
// configuration taken under the read lock and the provider in use.
#include <httplib.h>

#include "server/http/json_writer.h"
#include "server/server.h"

namespace halvora::server {

nlohmann::ordered_json Server::statusReport(const base::Context& ctx) const {
  std::shared_ptr<const config::Config> cfg;
  {
    std::shared_lock lock(mu_);
    cfg = deps_.cfg->Get();
  }
  auto active = ActiveProvider();
  StatusInputs in;
  in.cfg = cfg.get();
  in.active = active.get();
  in.gdriveClient = deps_.gdriveClient.get();
  in.quotaTimeout = opts_.quotaTimeout;
  return BuildStatusReport(ctx, deps_.status, in);
}

void Server::handleStatus(const httplib::Request&, httplib::Response& res) {
  writeJSON(res, 200, statusReport(requestContext()));
}

}  // namespace halvora::server
