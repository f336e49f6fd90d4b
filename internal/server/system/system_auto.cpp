// The weekly clean of the four low-risk categories, and its switch.
#include <httplib.h>

#include <algorithm>

#include "base/sync/sleep.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/server.h"
#include "server/system/sys_state.h"

namespace halvora::server {

nlohmann::ordered_json Server::sysAutoSettings() {
  bool enabled = kvInt("sys_auto_enabled", 1) == 1;
  int64_t lastRun = kvInt("sys_auto_last_run", 0);
  nlohmann::ordered_json s;
  s["enabled"] = enabled;
  s["last_run"] = lastRun;
  s["last_freed"] = kvInt("sys_auto_last_freed", 0);
  s["next_run"] = enabled ? std::max(unixNow(), lastRun + opts_.systemAutoInterval) : 0;
  return s;
}

// Any method other than POST only reads the settings. A POST whose body lacks "enabled", or has it
// as null, changes nothing; any other non-boolean value is refused with 400.
void Server::handleSystemAuto(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") {
    auto body = ReadBody(req, res, "invalid body");
    if (!body) return;
    std::optional<bool> enabled;
    if (auto e = body->find("enabled"); e != body->end() && !e->is_null()) {
      enabled = GetBool(*body, "enabled");
      if (!enabled) {
        writeError(res, 400, "invalid body");
        return;
      }
    }
    // A failed store write is ignored and the answer then shows the old value; with no store the
    // switch cannot change at all.
    if (enabled && deps_.store) (void)deps_.store->SetKV("sys_auto_enabled", *enabled ? "1" : "0");
  }
  writeJSON(res, 200, sysAutoSettings());
}

// Runs for the server's life. Each turn reads the settings again, so a switch or a fresh last run
// takes effect on the next turn.
void Server::systemAutoLoop(std::stop_token stop) {
  static const std::vector<std::string> kWeekly = {"user_logs", "crash_reports", "temp", "ios_updates"};
  if (!base::SleepFor(stop, opts_.systemAutoFirstWait)) return;
  do {
    auto s = sysAutoSettings();
    // In a do-while, continue jumps to the loop condition, so a skipped turn still sleeps one
    // period before checking again.
    if (!s["enabled"].get<bool>() || s["next_run"].get<int64_t>() > unixNow()) continue;
    auto [rep, started] = runSystemClean(base::Context{stop, std::nullopt}, kWeekly, {}, true);
    // A clean already running, from a request, skips this turn without recording a run, so the
    // next turn tries again.
    if (!started) continue;
    if (deps_.store) {
      (void)deps_.store->SetKV("sys_auto_last_run", std::to_string(unixNow()));
      (void)deps_.store->SetKV("sys_auto_last_freed", std::to_string(rep.Freed));
    }
    // Freed >> 20 rounds down to whole MiB; for example, about 3.9 MiB freed is announced as "3
    // MB".
    if (rep.Freed > 0 && deps_.bus) {
      deps_.bus->Publish({.Type = "system_auto",
                          .Message = "Weekly cleanup freed " + std::to_string(rep.Freed >> 20) + " MB of system junk"});
    }
  } while (base::SleepFor(stop, opts_.systemAutoPeriod));
}

}  // namespace halvora::server
