// The developer auto-clean: when switched on, once a day it deletes the
// build folders of projects untouched for the chosen number of days. Tool
// caches and projects with no known last use are never candidates: only an
// age the scan measured can make a folder old.
#include <algorithm>
#include <set>

#include "base/sync/sleep.h"
#include "server/dev/dev_state.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"

namespace halvora::server {
namespace {

// Seconds in a day, used for both the next run and the age cutoff.
constexpr int64_t kDay = 86400;

// Days are kept between 7 and 730, e.g. 3 becomes 7 and 1000 becomes 730; clamped on save and
// again on read, so a stored value outside the range still reads inside it.
int64_t ClampDays(int64_t d) { return std::clamp<int64_t>(d, 7, 730); }

}  // namespace

// Settings come from the store's keys with defaults; only the running flag is shared state and is
// read under the dev lock.
nlohmann::ordered_json Server::devAutoSettings() {
  bool enabled = kvInt("dev_auto_enabled", 0) == 1;
  int64_t lastRun = kvInt("dev_auto_last_run", 0);
  bool running;
  {
    std::lock_guard lock(dev_->mu);
    running = dev_->autoRunning;
  }
  nlohmann::ordered_json s;
  s["enabled"] = enabled;
  s["days"] = ClampDays(kvInt("dev_auto_days", 90));
  s["last_run"] = lastRun;
  s["last_freed"] = kvInt("dev_auto_last_freed", 0);
  s["last_count"] = kvInt("dev_auto_last_count", 0);
  // A day after the last run, but never in the past: with no run yet, lastRun 0 gives now, so the
  // first run is due at once; when off, 0.
  s["next_run"] = enabled ? std::max(unixNow(), lastRun + kDay) : 0;
  s["running"] = running;
  return s;
}

// Any method other than POST only reads the settings.
void Server::handleDevAuto(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    writeJSON(res, 200, devAutoSettings());
    return;
  }
  auto body = ReadBody(req, res, "invalid body");
  if (!body) return;
  std::optional<int64_t> days;
  std::optional<bool> enabled;
  bool ok = true;
  // An absent or null field is left as it is; one present with the wrong type, such as
  // "days":"90", makes the whole request 400 and nothing is saved.
  if (auto d = body->find("days"); d != body->end() && !d->is_null()) {
    auto v = GetInt(*body, "days");
    ok = ok && v.has_value();
    days = v;
  }
  if (auto e = body->find("enabled"); e != body->end() && !e->is_null()) {
    auto v = GetBool(*body, "enabled");
    ok = ok && v.has_value();
    enabled = v;
  }
  if (!ok) {
    writeError(res, 400, "invalid body");
    return;
  }
  // Without a store nothing is saved, yet the answer is still 200 with the settings as read.
  if (deps_.store) {
    if (days) (void)deps_.store->SetKV("dev_auto_days", std::to_string(ClampDays(*days)));
    if (enabled) (void)deps_.store->SetKV("dev_auto_enabled", *enabled ? "1" : "0");
  }
  writeJSON(res, 200, devAutoSettings());
}

void Server::handleDevAutoRun(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  // A run asked for while one is going is decided now, not when the new
  // task gets a thread: by then the first may have ended and a second
  // would clean again.
  bool busy;
  {
    std::lock_guard lock(dev_->mu);
    busy = dev_->cleaning || dev_->autoRunning;
  }
  // When busy no task is started, yet the answer is still 202 with running shown as true.
  if (!busy) {
    startBackground([this](std::stop_token stop) { runDevAutoClean(base::Context{stop, std::nullopt}, true); });
  }
  nlohmann::ordered_json s = devAutoSettings();
  // Forced true because the new task may not have set autoRunning yet when the settings are read.
  s["running"] = true;
  writeJSON(res, 202, s);
}

// Both flags are set together so a manual clean sees "cleaning" and refuses with 409; a run that
// finds either flag already set returns without doing anything.
void Server::runDevAutoClean(const base::Context& ctx, bool manual) {
  {
    std::lock_guard lock(dev_->mu);
    if (dev_->cleaning || dev_->autoRunning) return;
    dev_->cleaning = true;
    dev_->autoRunning = true;
  }
  // Clears both flags on every way out, the failed scan included.
  struct Done {
    DevState& d;
    ~Done() {
      std::lock_guard lock(d.mu);
      d.cleaning = false;
      d.autoRunning = false;
    }
  } done{*dev_};

  deps_.bus->Publish({.Type = "dev_auto", .Message = "Auto-cleanup started", .Data = nlohmann::ordered_json{{"running", true}}});
  int64_t days = ClampDays(kvInt("dev_auto_days", 90));
  auto roots = opts_.devRoots ? opts_.devRoots() : devclean::DefaultRoots();
  // A fresh scan, not the cached one, so ages are measured now.
  auto scan = devclean::Scan(ctx, roots, {.now = [this] { return unixNow(); }});
  if (!scan) {
    const std::string& e = scan.error().message();
    deps_.bus->Publish({.Type = "dev_auto",
                        .Message = "Auto-cleanup failed: " + e,
                        .Data = nlohmann::ordered_json{{"running", false}, {"error", e}}});
    return;
  }
  // The new scan replaces the shared result, so the page sees what the auto-clean saw.
  auto fresh = std::make_shared<const devclean::Result>(std::move(*scan));
  {
    std::lock_guard lock(dev_->mu);
    dev_->result = fresh;
  }
  // For 90 days the cutoff is now minus 7,776,000 seconds.
  int64_t cutoff = unixNow() - days * kDay;
  std::vector<devclean::Item> candidates;
  for (const devclean::Item& it : fresh->Items)
    if (it.Kind == "artifact" && it.LastUsed > 0 && it.LastUsed < cutoff) candidates.push_back(it);
  // Largest folders go first; the stable sort keeps scan order between equal sizes.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const devclean::Item& a, const devclean::Item& b) { return a.Bytes > b.Bytes; });

  // A default Job rather than one from the progress registry; the reason text ends up in each
  // folder's activity message.
  DevRemoval r = removeDevItems(candidates, "untouched " + std::to_string(days) + "+ days", devclean::Job{});
  pruneDevResult(r.removed);
  std::set<std::string> projects;
  for (const devclean::Item& it : candidates) projects.insert(it.Project);

  // Written only after a scan that worked, even when nothing was removed, so next_run moves a day
  // on; a failed scan leaves it, and the loop tries again on its next tick.
  if (deps_.store) {
    (void)deps_.store->SetKV("dev_auto_last_run", std::to_string(unixNow()));
    (void)deps_.store->SetKV("dev_auto_last_freed", std::to_string(r.freed));
    (void)deps_.store->SetKV("dev_auto_last_count", std::to_string(r.removed.size()));
  }
  // Megabytes are bytes shifted by 20 and rounded down, e.g. 3,500,000 bytes reads as 3 MB.
  std::string summary = r.removed.empty() ? "Auto-cleanup: nothing old enough to clean"
                                          : "Auto-cleanup freed " + std::to_string(r.freed >> 20) + " MB from " +
                                                std::to_string(projects.size()) + " inactive project(s)";
  deps_.bus->Publish({.Type = "dev_auto",
                      .Message = summary,
                      .Bytes = r.freed,
                      .Data = nlohmann::ordered_json{{"running", false},
                                                     {"freed", r.freed},
                                                     {"removed", r.removed.size()},
                                                     {"projects", projects.size()},
                                                     {"manual", manual}}});
  // Also announced as a finished scan, since the shared scan result was replaced above.
  deps_.bus->Publish({.Type = "dev_scan", .Message = "Developer storage scan finished"});
}

void Server::devAutoLoop(std::stop_token stop) {
  // A stop during the first wait ends the loop before any run.
  if (!base::SleepFor(stop, opts_.devAutoFirstWait)) return;
  do {
    auto s = devAutoSettings();
    // Checked each period; next_run keeps the clean to at most about once a day.
    if (s["enabled"].get<bool>() && s["next_run"].get<int64_t>() <= unixNow())
      runDevAutoClean(base::Context{stop, std::nullopt}, false);
  } while (base::SleepFor(stop, opts_.devAutoPeriod));
}

}  // namespace halvora::server
