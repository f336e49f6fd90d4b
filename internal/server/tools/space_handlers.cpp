// The space map's endpoint: a background scan with live progress, answered
// as a snapshot of the last map and the scan under way.
#include "server/http/json_writer.h"
#include "server/server.h"
#include "server/tools/tool_state.h"

namespace halvora::server {

std::shared_ptr<spaceState> Server::newSpaceState() { return std::make_shared<spaceState>(); }

// Only the scanning flag guards this record, since the space map has no removal step. The progress
// is reset to its default values for the new run.
void Server::startSpaceScan() {
  {
    std::lock_guard lock(space_->mu);
    if (space_->scanning) return;
    space_->scanning = true;
    space_->err.clear();
    space_->progress = {};
  }
  // The mount is passed so that the walk leaves the drive's own files out.
  spacemap::Options opts{.Mount = mountPath()};
  startBackground([this, opts](std::stop_token stop) {
    auto r = spacemap::Scan(base::Context{stop, std::nullopt}, opts, [this](const spacemap::Progress& p) {
      std::lock_guard lock(space_->mu);
      space_->progress = p;
    });
    {
      std::lock_guard lock(space_->mu);
      space_->scanning = false;
      if (r) {
        space_->result = *r;
      } else {
        space_->err = r.error().message();
      }
    }
    // Published after a failed scan as well as after a successful one.
    deps_.bus->Publish(events::Event{.Type = "space_map", .Message = "Space map ready"});
  });
}

void Server::handleSpaceMap(const httplib::Request& req, httplib::Response& res) {
  bool refresh = req.get_param_value("refresh") == "1";
  bool start;
  {
    std::lock_guard lock(space_->mu);
    // The same rule as for duplicates: a plain GET starts a scan only when there is no map and
    // none is running, so a failed scan is retried.
    start = refresh || (!space_->result && !space_->scanning);
  }
  if (start) startSpaceScan();
  std::lock_guard lock(space_->mu);
  nlohmann::ordered_json j;
  j["scanning"] = space_->scanning;
  j["progress"] = space_->progress;
  // While a refresh runs, the previous map is still answered next to the live progress.
  j["result"] = space_->result ? nlohmann::ordered_json(*space_->result) : nlohmann::ordered_json();
  j["error"] = space_->err;
  writeJSON(res, 200, j);
}

}  // namespace halvora::server
