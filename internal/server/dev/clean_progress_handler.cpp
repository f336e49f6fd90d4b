// The progress of a running cleanup, polled by the dashboard while the
// cleanup's own request is under way. An unknown kind reads as idle.
#include "devclean/progress.h"
#include "server/http/json_writer.h"
#include "server/server.h"

namespace halvora::server {

void Server::handleCleanProgress(const httplib::Request& req, httplib::Response& res) {
  nlohmann::ordered_json j = deps_.progress->Get(req.get_param_value("kind"));
  writeJSON(res, 200, j);
}

}  // namespace halvora::server
