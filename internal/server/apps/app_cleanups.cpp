// Clearing app caches and removing leftovers of deleted apps, both from the
// last scan and behind the busy flag.
#include <map>

#include <httplib.h>

#include "appclean/leftovers.h"
#include "base/files.h"
#include "devclean/removal.h"
#include "server/apps/app_state.h"
#include "server/http/json_writer.h"
#include "server/plural.h"
#include "server/server.h"

namespace halvora::server {

// Reads "paths" with no include_data pointer, so that member is never read here. Before any work
// it takes the busy flag, so a second cleanup gets 409 while this one runs.
void Server::handleAppCacheClean(const httplib::Request& req, httplib::Response& res) {
  auto paths = appRequestList(req, res, "paths", "no caches selected", nullptr);
  if (!paths) return;
  auto held = lockApps();
  if (!held) {
    writeError(res, 409, "another app cleanup is running");
    return;
  }
  // From here on, every return path clears the busy flag, the early ones included. The guard is
  // declared before Finish, so it is destroyed after it: the job is finished first and the flag
  // dropped last.
  struct Unlock {
    Server* s;
    ~Unlock() { s->unlockApps(); }
  } unlock{this};

  // With no scan published, `*held` is null and the map stays empty. Every requested path is then
  // answered "not in the latest scan" rather than with the leftover route's "scan first".
  std::map<std::string, appclean::Cache> byPath;
  if (*held) {
    for (const appclean::Cache& c : (*held)->Caches) byPath[c.Path] = c;
  }
  devclean::Job job = deps_.progress->Start("apps", "Clearing app caches");
  struct Finish {
    devclean::Job j;
    ~Finish() { j.Finish(); }
  } finish{job};
  // The plan counts only requested paths that match a scanned cache, after CleanPath. The
  // unscanned paths the loop below reports add nothing to the progress totals.
  int64_t planItems = 0, planBytes = 0;
  for (const std::string& p : *paths) {
    if (auto it = byPath.find(base::CleanPath(p)); it != byPath.end()) {
      ++planItems;
      planBytes += it->second.Bytes;
    }
  }
  job.Plan(planItems, planBytes);

  std::vector<std::string> lines, removed;
  int64_t total = 0;
  for (const std::string& p : *paths) {
    auto it = byPath.find(base::CleanPath(p));
    if (it == byPath.end()) {
      lines.push_back(p + ": not in the latest scan, rescan first");
      continue;
    }
    const appclean::Cache& c = it->second;
    job.Begin(c.Label, c.Bytes);
    // A skip is reported with ErrSkipped's own message, even when the returned error only wraps
    // it.
    if (auto st = devclean::RemoveTracked(c.Path, job); !st) {
      bool skipped = st.error().Is(devclean::ErrSkipped);
      lines.push_back(c.Label + ": " + (skipped ? devclean::ErrSkipped.message() : st.error().message()));
      continue;
    }
    // The freed total adds the cache's scanned Bytes, not a fresh measurement of what was deleted.
    total += c.Bytes;
    removed.push_back(c.Path);
    if (deps_.store) {
      (void)deps_.store->LogActivity("devclean", c.Path, "Cleared " + c.Label + " cache (regenerable)", c.Bytes);
      (void)deps_.store->AddCounter("dev_cleanup_freed_bytes", c.Bytes);
      (void)deps_.store->InsertDevCleanup(
          db::DevCleanup{.Path = c.Path, .Kind = "cache", .Name = c.Name, .Project = c.Label + " cache", .Bytes = c.Bytes});
    }
  }
  // Removed paths are passed as caches, so the published scan drops them and its CacheBytes is
  // recomputed.
  pruneApps({}, removed);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["removed"] = removed.size();
  out["freed_bytes"] = total;
  // No failures give `"errors": null`, unlike the leftover route's empty array.
  out["errors"] = lines.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(lines);
  job.Record(out);
  writeJSON(res, 200, out);
}

void Server::handleLeftoverRemove(const httplib::Request& req, httplib::Response& res) {
  auto ids = appRequestList(req, res, "ids", "nothing selected", nullptr);
  if (!ids) return;
  auto held = lockApps();
  if (!held) {
    writeError(res, 409, "another app cleanup is running");
    return;
  }
  struct Unlock {
    Server* s;
    ~Unlock() { s->unlockApps(); }
  } unlock{this};
  // The flag is held but no scan exists yet. Unlock still runs on this return.
  if (!*held) {
    writeError(res, 409, "scan first");
    return;
  }

  devclean::Job job = deps_.progress->Start("apps", "Removing leftovers");
  appclean::LeftoverRemoval done = appclean::RemoveLeftovers((*held)->Leftovers, *ids, job);
  // Finished explicitly: after Start there is no early return, so no guard is needed.
  job.Finish();
  // Nothing is logged or counted when nothing was freed. Bytes still pending are not counted.
  if (done.freed > 0 && deps_.store) {
    (void)deps_.store->LogActivity(
        "devclean", "/leftovers",
        "Removed what " + plural(static_cast<int64_t>(done.removed.size()), "deleted app") + " left behind", done.freed);
    (void)deps_.store->AddCounter("dev_cleanup_freed_bytes", done.freed);
  }
  pruneLeftovers(done.removed);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["removed"] = done.removed.size();
  out["freed_bytes"] = done.freed;
  out["pending_bytes"] = done.pending;
  out["message"] = devclean::ReleasedText({done.freed, done.pending});
  // done.errs may encode as null. The next line replaces that with `[]`, so this route always
  // answers a list.
  out["errors"] = nlohmann::ordered_json(done.errs);
  if (done.errs.empty()) out["errors"] = nlohmann::ordered_json::array();
  job.Record(out);
  writeJSON(res, 200, out);
}

}  // namespace halvora::server
