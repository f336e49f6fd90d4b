// The app scan: run in the background, kept for the dashboard, and the
// busy flag that lets one removal at a time edit what it found.
#include <set>

#include <httplib.h>

#include "appclean/inventory.h"
#include "devclean/tool_caches.h"
#include "server/apps/app_state.h"
#include "server/http/json_writer.h"
#include "server/server.h"

namespace halvora::server {

std::shared_ptr<appState> Server::newAppState() { return std::make_shared<appState>(); }

// A second call while a scan runs does nothing. The old error is cleared, but the old result stays
// published, so the dashboard keeps showing it until the new scan lands.
void Server::startAppScan() {
  {
    std::lock_guard lock(apps_->mu);
    if (apps_->scanning) return;
    apps_->scanning = true;
    apps_->scanErr.clear();
  }
  // The task captures its own reference to the state. A stop request reaches the scan through the
  // context.
  startBackground([this, st = apps_](std::stop_token stop) {
    auto r = appclean::Scan(base::Context{stop, std::nullopt}, devclean::KnownCachePaths());
    {
      std::lock_guard lock(st->mu);
      st->scanning = false;
      // A failed scan leaves the previous result in place and only sets scanErr. The event is
      // published on success and failure alike.
      if (r) {
        st->result = std::make_shared<const appclean::Result>(std::move(*r));
      } else {
        st->scanErr = r.error().message();
      }
    }
    if (deps_.bus) deps_.bus->Publish(events::Event{.Type = "app_scan", .Message = "App scan finished"});
  });
}

// A scan starts only on `refresh=1`, or when nothing is published and nothing is running.
// Otherwise the cached snapshot is answered as is.
void Server::handleAppScan(const httplib::Request& req, httplib::Response& res) {
  bool start = req.get_param_value("refresh") == "1";
  {
    std::lock_guard lock(apps_->mu);
    start = start || (!apps_->result && !apps_->scanning);
  }
  if (start) startAppScan();
  writeJSON(res, 200, appSnapshot());
}

nlohmann::ordered_json Server::appSnapshot() {
  std::shared_ptr<const appclean::Result> result;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  {
    std::lock_guard lock(apps_->mu);
    j["scanning"] = apps_->scanning;
    j["busy"] = apps_->busy;
    result = apps_->result;
    j["result"] = nullptr;
    j["error"] = apps_->scanErr;
  }
  // Encoded outside the lock: the result is never edited once published.
  if (result) j["result"] = *result;
  return j;
}

// There are two levels of answer. nullopt means another cleanup holds the flag. A present but null
// pointer means the flag is now held and no scan exists yet. Every caller that gets a value must
// later call unlockApps.
std::optional<std::shared_ptr<const appclean::Result>> Server::lockApps() {
  std::lock_guard lock(apps_->mu);
  if (apps_->busy) return std::nullopt;
  apps_->busy = true;
  return apps_->result;
}

void Server::unlockApps() {
  std::lock_guard lock(apps_->mu);
  apps_->busy = false;
}

// Copy-on-write: readers holding the old result keep it unchanged. Totals are summed again from
// what remains, e.g. apps of 200 and 300 bytes, with the 200 removed, give AppBytes 300.
void Server::pruneApps(const std::vector<std::string>& apps, const std::vector<std::string>& caches) {
  if (apps.empty() && caches.empty()) return;
  std::set<std::string> gone(apps.begin(), apps.end());
  gone.insert(caches.begin(), caches.end());
  std::lock_guard lock(apps_->mu);
  if (!apps_->result) return;
  auto next = std::make_shared<appclean::Result>(*apps_->result);
  std::erase_if(next->Apps, [&](const appclean::App& a) { return gone.contains(a.Path); });
  std::erase_if(next->Caches, [&](const appclean::Cache& c) { return gone.contains(c.Path); });
  next->AppBytes = 0;
  for (const auto& a : next->Apps) next->AppBytes += a.Bytes;
  next->CacheBytes = 0;
  for (const auto& c : next->Caches) next->CacheBytes += c.Bytes;
  apps_->result = std::move(next);
}

// Unlike pruneApps there is no early return on an empty list, so a copy is published even when
// nothing was removed.
void Server::pruneLeftovers(const std::vector<std::string>& removedIDs) {
  std::set<std::string> gone(removedIDs.begin(), removedIDs.end());
  std::lock_guard lock(apps_->mu);
  if (!apps_->result) return;
  auto next = std::make_shared<appclean::Result>(*apps_->result);
  std::erase_if(next->Leftovers, [&](const appclean::Leftover& l) { return gone.contains(l.ID); });
  next->LeftoverBytes = 0;
  for (const auto& l : next->Leftovers) next->LeftoverBytes += l.Bytes;
  apps_->result = std::move(next);
}

}  // namespace halvora::server

namespace halvora::server {

Server::ScanGlance<appclean::Result> Server::appScanGlance() {
  std::lock_guard lock(apps_->mu);
  return {apps_->scanning, apps_->result};
}

}  // namespace halvora::server
