// The developer scan in the background and its snapshot. Nothing scans at
// start-up: the first look at the page starts the first scan, and its
// answer already says "scanning".
#include "server/dev/dev_state.h"
#include "server/dev/rebuild_runner.h"
#include "server/http/json_writer.h"

namespace halvora::server {

void Server::initDev() {
  dev_ = std::make_shared<DevState>();
  rebuild_ = std::make_shared<RebuildRunner>();
}

void Server::startDevScan() {
  {
    std::lock_guard lock(dev_->mu);
    if (dev_->scanning) return;
    dev_->scanning = true;
    dev_->scanErr.clear();
  }
  launchDevScan();
}

// The task of a scan whose start was already marked in the record.
void Server::launchDevScan() {
  startBackground([this](std::stop_token stop) {
    auto roots = opts_.devRoots ? opts_.devRoots() : devclean::DefaultRoots();
    auto r = devclean::Scan(base::Context{stop, std::nullopt}, roots, {.now = [this] { return unixNow(); }});
    {
      std::lock_guard lock(dev_->mu);
      dev_->scanning = false;
      if (r) {
        dev_->result = std::make_shared<const devclean::Result>(std::move(*r));
      } else {
        dev_->scanErr = r.error().message();
      }
    }
    deps_.bus->Publish({.Type = "dev_scan", .Message = "Developer storage scan finished"});
  });
}

void Server::handleDevScan(const httplib::Request& req, httplib::Response& res) {
  bool launch = false, scanning, cleaning;
  std::shared_ptr<const devclean::Result> result;
  std::string err;
  {
    // One look at the record both starts the scan and reads the answer, so
    // the answer to the request that started it says "scanning" however
    // quickly the scan ends.
    std::lock_guard lock(dev_->mu);
    bool wanted = (!dev_->result && !dev_->scanning) || req.get_param_value("refresh") == "1" || req.method == "POST";
    if (wanted && !dev_->scanning) {
      dev_->scanning = true;
      dev_->scanErr.clear();
      launch = true;
    }
    scanning = dev_->scanning;
    cleaning = dev_->cleaning;
    result = dev_->result;
    err = dev_->scanErr;
  }
  if (launch) launchDevScan();
  nlohmann::ordered_json out;
  out["cleaning"] = cleaning;
  out["error"] = err;
  out["result"] = result ? nlohmann::ordered_json(*result) : nlohmann::ordered_json(nullptr);
  out["scanning"] = scanning;
  writeJSON(res, 200, out);
}

std::string DevItemLabel(const devclean::Item& it) {
  if (it.Kind == "cache") return it.Project;
  return it.Project + " / " + it.RelPath;
}

}  // namespace halvora::server

namespace halvora::server {

Server::ScanGlance<devclean::Result> Server::devScanGlance() {
  std::lock_guard lock(dev_->mu);
  return {dev_->scanning, dev_->result};
}

}  // namespace halvora::server
