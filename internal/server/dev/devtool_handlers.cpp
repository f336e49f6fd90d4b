// The Docker and Xcode panels: a background report per tool, and the clean
// of the items the user picked from the latest report, with its progress
// under the tool's own kind. A clean always ends with a fresh report.
#include <string_view>
#include <vector>

#include "base/log.h"
#include "devclean/progress.h"
#include "server/dev/devtool_state.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/plural.h"
#include "server/server.h"

namespace halvora::server {
namespace {

constexpr std::string_view kPrefix = "/api/devtools/";

// Splits the path after kPrefix into segments, trimming outer slashes first:
// "/api/devtools/docker/clean/" gives ["docker", "clean"]. The bare prefix leaves an empty path,
// and the loop, running while at <= size, still pushes one empty segment, so parts[0] always
// exists and then fails the tool-name check.
std::vector<std::string> Parts(std::string_view path) {
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

}  // namespace

std::shared_ptr<toolState> Server::newToolState() { return std::make_shared<toolState>(); }

// Any name but "docker" maps to xcode; handleDevTool checks the name before calling.
toolState& Server::tool(const std::string& name) { return name == "docker" ? *docker_ : *xcode_; }

// Does nothing while a scan or clean runs. The scan itself holds no lock; only the swap of the
// finished report does, so readers see the old report until then.
void Server::startToolScan(const std::string& name) {
  toolState& st = tool(name);
  {
    std::lock_guard lock(st.mu);
    if (st.scanning || st.busy) return;
    st.scanning = true;
  }
  startBackground([&st, name](std::stop_token stop) {
    base::Context ctx{stop, std::nullopt};
    auto report = std::make_shared<devtools::Report>(name == "docker" ? devtools::ScanDocker(ctx)
                                                                      : devtools::ScanXcode(ctx));
    std::lock_guard lock(st.mu);
    st.scanning = false;
    st.result = std::move(report);
  });
}

void Server::handleDevTool(const httplib::Request& req, httplib::Response& res) {
  std::vector<std::string> parts = Parts(req.path);
  const std::string name = parts[0];
  if (name != "docker" && name != "xcode") {
    writeError(res, 404, "unknown tool");
    return;
  }
  toolState& st = tool(name);

  // Anything but exactly "tool/clean" reads the report, whatever the method or further segments.
  // The state is read after startToolScan, so an answer that started a scan says scanning.
  if (!(parts.size() == 2 && parts[1] == "clean")) {
    bool start;
    {
      std::lock_guard lock(st.mu);
      start = req.get_param_value("refresh") == "1" || (!st.result && !st.scanning);
    }
    if (start) startToolScan(name);
    std::lock_guard lock(st.mu);
    nlohmann::ordered_json j;
    j["scanning"] = st.scanning;
    j["busy"] = st.busy;
    j["result"] = st.result ? nlohmann::ordered_json(*st.result) : nlohmann::ordered_json();
    writeJSON(res, 200, j);
    return;
  }

  if (!RequireMethod(req, res, "POST")) return;
  auto body = ReadBody(req, res, "nothing selected");
  if (!body) return;
  // One non-string id empties the list, so the request is refused as nothing selected.
  std::vector<std::string> ids;
  if (auto it = body->find("ids"); it != body->end() && it->is_array()) {
    for (const auto& id : *it) {
      if (!id.is_string()) {
        ids.clear();
        break;
      }
      ids.push_back(id.get<std::string>());
    }
  }
  if (ids.empty()) {
    writeError(res, 400, "nothing selected");
    return;
  }
  std::shared_ptr<devtools::Report> report;
  {
    // busy is set under the same lock that refuses a clean during a scan or another clean, and the
    // report pointer taken now is the one passed to the clean.
    std::lock_guard lock(st.mu);
    if (st.busy || st.scanning) {
      writeError(res, 409, "wait for the scan to finish");
      return;
    }
    st.busy = true;
    report = st.result;
  }
  const std::string title = name == "docker" ? "Docker" : "Xcode";
  devclean::Job job = deps_.progress->Start(name, "Cleaning up " + title);
  devtools::CleanResult cr = name == "docker" ? devtools::CleanDocker(requestContext(), report.get(), ids, job)
                                              : devtools::CleanXcode(requestContext(), report.get(), ids, job);
  job.Finish();
  // Activity and counter are written only when bytes were freed and a store exists; a failed
  // activity write is only logged.
  if (cr.FreedBytes > 0 && deps_.store) {
    if (auto s = deps_.store->LogActivity("devclean", "/" + name,
                                          "Cleaned up " + title + ": " + plural(cr.Removed, "item"), cr.FreedBytes);
        !s) {
      base::Logf("%s clean: activity: %s", name.c_str(), s.error().message().c_str());
    }
    (void)deps_.store->AddCounter("dev_cleanup_freed_bytes", cr.FreedBytes);
  }
  {
    // busy must be cleared first, since startToolScan returns early while busy.
    std::lock_guard lock(st.mu);
    st.busy = false;
  }
  startToolScan(name);
  nlohmann::ordered_json out(cr);
  job.Record(out);
  writeJSON(res, 200, out);
}

}  // namespace halvora::server

namespace halvora::server {

// The caller gets its own const copy of the report, made under the lock.
Server::ScanGlance<devtools::Report> Server::toolGlance(const std::string& name) {
  toolState& st = tool(name);
  std::lock_guard lock(st.mu);
  return {st.scanning, st.result ? std::make_shared<const devtools::Report>(*st.result) : nullptr};
}

}  // namespace halvora::server
