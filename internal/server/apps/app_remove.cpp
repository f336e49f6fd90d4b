// Uninstalling apps. Apps the user may move go one by one through the
// staging folder; the rest wait for one administrator prompt at the end, so
// the password is asked once, after everything that needed none is gone.
// An app is counted as removed only when its bundle is gone and the batch
// did not report its deletion as failed.
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include <httplib.h>

#include "appclean/removal.h"
#include "base/files.h"
#include "devclean/freed.h"
#include "server/apps/app_state.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/plural.h"
#include "server/server.h"

namespace halvora::server {
namespace {

bool Gone(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// Every string of the member, or nothing when it is not a list of strings.
std::optional<std::vector<std::string>> Strings(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> Server::appRequestList(const httplib::Request& req, httplib::Response& res,
                                                                const char* key, const char* emptyMessage,
                                                                bool* includeData) {
  if (!RequireMethod(req, res, "POST")) return std::nullopt;
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  std::optional<std::vector<std::string>> list;
  if (body.is_object()) {
    list = Strings(body, key);
    if (includeData && list) {
      auto inc = GetBool(body, "include_data");
      if (!inc) list.reset();
      else *includeData = *inc;
    }
  }
  if (!list || list->empty()) {
    writeError(res, 400, emptyMessage);
    return std::nullopt;
  }
  return list;
}

void Server::handleAppRemove(const httplib::Request& req, httplib::Response& res) {
  bool includeData = false;
  auto paths = appRequestList(req, res, "paths", "no apps selected", &includeData);
  if (!paths) return;
  auto held = lockApps();
  if (!held) {
    writeError(res, 409, "another app cleanup is running");
    return;
  }
  struct Unlock {
    Server* s;
    ~Unlock() { s->unlockApps(); }
  } unlock{this};

  std::map<std::string, appclean::App> byPath;
  if (*held) {
    for (const appclean::App& a : (*held)->Apps) byPath[a.Path] = a;
  }
  devclean::Job job = deps_.progress->Start("apps", "Uninstalling apps");
  struct Finish {
    devclean::Job j;
    ~Finish() { j.Finish(); }
  } finish{job};
  auto planned = [&](const appclean::App& a) { return a.Bytes + (includeData ? a.DataBytes : 0); };
  int64_t planItems = 0, planBytes = 0;
  for (const std::string& p : *paths) {
    auto it = byPath.find(base::CleanPath(p));
    if (it == byPath.end() || it->second.Running) continue;
    ++planItems;
    planBytes += planned(it->second);
  }
  job.Plan(planItems, planBytes);

  std::vector<std::string> lines, removed;
  int64_t total = 0;
  // What a removal freed is what the disk got back, not the bundle's size:
  // a file hard-linked from outside the bundle keeps its blocks.
  auto succeeded = [&](const appclean::App& a, int64_t appFreed) {
    int64_t freed = appFreed;
    if (includeData) {
      auto data = appclean::RemoveData(a.DataPaths, job);
      freed += data.freed;
      lines.insert(lines.end(), data.errs.begin(), data.errs.end());
    }
    total += freed;
    removed.push_back(a.Path);
    if (deps_.store) {
      (void)deps_.store->LogActivity("devclean", a.Path, "Uninstalled " + a.Name, freed);
      (void)deps_.store->AddCounter("dev_cleanup_freed_bytes", freed);
    }
  };

  std::vector<const appclean::App*> batch;
  for (const std::string& p : *paths) {
    auto it = byPath.find(base::CleanPath(p));
    if (it == byPath.end()) {
      lines.push_back(p + ": not in the latest scan, rescan first");
      continue;
    }
    const appclean::App& a = it->second;
    if (a.Running) {
      lines.push_back(a.Name + ": quit the app first");
      continue;
    }
    job.Begin(a.Name, planned(a));
    devclean::Released got;
    auto st = appclean::RemoveAppTracked(a.Path, job, &got);
    if (st) {
      succeeded(a, got.freed);
    } else if (st.error().Is(appclean::ErrNeedsAdmin)) {
      batch.push_back(&a);
    } else {
      lines.push_back(a.Name + ": " + st.error().message());
    }
  }

  if (!batch.empty()) {
    job.Begin("Waiting for your password to remove " + plural(static_cast<int64_t>(batch.size()), "app") + "…", 0);
    // The batch removes as another user, out of sight: what each bundle
    // would give back is measured by the same rule just before it runs.
    std::vector<std::string> batchPaths;
    std::map<std::string, int64_t> freeable;
    for (const appclean::App* a : batch) {
      batchPaths.push_back(a->Path);
      freeable[a->Path] = devclean::FreeableSize({}, a->Path, true);
    }
    auto prompt = deps_.adminPrompt ? deps_.adminPrompt : devclean::DefaultAdminPrompt();
    appclean::AdminBatch done = appclean::RemoveAppsAsAdmin(batchPaths, *prompt);
    for (const appclean::App* a : batch) {
      auto failed = done.failed.find(a->Path);
      if (Gone(a->Path) && failed == done.failed.end()) {
        succeeded(*a, freeable[a->Path]);
      } else if (failed != done.failed.end()) {
        lines.push_back(a->Name + ": " + failed->second);
      } else if (done.status) {
        lines.push_back(a->Name + ": couldn’t be deleted");
      } else {
        lines.push_back(a->Name + ": " + done.status.error().message());
      }
    }
  }

  pruneApps(removed, {});
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["removed"] = removed.size();
  out["freed_bytes"] = total;
  out["errors"] = lines.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(lines);
  job.Record(out);
  writeJSON(res, 200, out);
}

}  // namespace halvora::server
