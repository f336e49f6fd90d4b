// The system junk scan: run in the background, kept for the dashboard and
// for the recommendations, which take it through systemJunk.
#include <httplib.h>

#include "server/http/json_writer.h"
#include "server/server.h"
#include "server/system/sys_state.h"

namespace halvora::server {
namespace {

constexpr int64_t kFreshFor = 6 * 3600;

}  // namespace

std::shared_ptr<sysState> Server::newSysState() { return std::make_shared<sysState>(); }

void Server::initSystem() {
  // Scans ask through this hook whether the user allowed looking into Mail.
  // It holds the store weakly: a scan outliving this server finds nothing
  // allowed rather than a store that is gone.
  std::weak_ptr<db::Store> store = deps_.store;
  sysclean::MailAllowed = [store] {
    auto s = store.lock();
    return s && KVInt(s.get(), "sys_mail_allowed", 0) == 1;
  };
  // The cache directory and the drive are ours: never offered as an app's
  // cache, wherever the user put them. Read live (the settings may move the
  // mount), through the configuration held weakly like the store above.
  std::weak_ptr<config::Live> live = deps_.cfg;
  sysclean::ownPaths = [live] {
    auto l = live.lock();
    if (!l) return std::vector<std::string>();
    auto c = l->Get();
    return std::vector<std::string>{c->CacheDir, c->MountPath};
  };
}

void Server::storeSystemResult(std::shared_ptr<const sysclean::Result> r, bool endsScan) {
  int64_t total = r ? r->Total : 0;
  {
    // One step, so no request sees the scan over and no result yet.
    std::lock_guard lock(sys_->mu);
    if (endsScan) sys_->scanning = false;
    sys_->result = std::move(r);
  }
  if (deps_.bus) deps_.bus->Publish({.Type = "system_scan", .Message = "System scan finished", .Bytes = total});
}

void Server::startSystemScan() {
  {
    std::lock_guard lock(sys_->mu);
    if (sys_->scanning) return;
    sys_->scanning = true;
  }
  startBackground([this](std::stop_token stop) {
    storeSystemResult(sysclean::Scan(base::Context{stop, std::nullopt}), true);
  });
}

nlohmann::ordered_json Server::systemSnapshot() {
  std::shared_ptr<const sysclean::Result> result;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  {
    std::lock_guard lock(sys_->mu);
    j["scanning"] = sys_->scanning;
    j["cleaning"] = sys_->cleaning;
    result = sys_->result;
  }
  j["result"] = nullptr;
  if (result) j["result"] = *result;
  return j;
}

std::shared_ptr<const sysclean::Result> Server::systemJunk() {
  std::shared_ptr<const sysclean::Result> result;
  {
    std::lock_guard lock(sys_->mu);
    result = sys_->result;
  }
  if (!result || unixNow() - result->ScannedAt > kFreshFor) startSystemScan();
  return result;
}

void Server::handleSystemScan(const httplib::Request& req, httplib::Response& res) {
  bool start = req.get_param_value("refresh") == "1";
  {
    std::lock_guard lock(sys_->mu);
    start = start || (!sys_->result && !sys_->scanning);
  }
  if (start) startSystemScan();
  writeJSON(res, 200, systemSnapshot());
}

}  // namespace halvora::server
