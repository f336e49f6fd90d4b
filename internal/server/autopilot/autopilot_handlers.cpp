// /api/autopilot (the settings, with what each rule would touch now) and
// /api/autopilot/run.
#include "server/autopilot/autopilot.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/server.h"

namespace halvora::server {
namespace {

// Takes the size as a callback so one helper serves both candidate lists and installer lists,
// whose size sits in the nested candidate. For example, two entries of 3 and 5 bytes give
// {"count": 2, "bytes": 8}.
template <class List, class Size>
nlohmann::ordered_json Preview(const List& list, Size size) {
  int64_t bytes = 0;
  for (const auto& c : list) bytes += size(c);
  return {{"count", list.size()}, {"bytes", bytes}};
}

}  // namespace

// A POST saves the four posted rules over the stored record, keeping its last-run fields. It then
// falls through, so either method is answered with the stored settings and a fresh preview.
void Server::handleAutopilot(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") {
    // Parsing without exceptions turns a malformed body into a discarded value, which gets the
    // same 400 as a field of the wrong type.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    std::optional<apSettings> posted;
    if (!body.is_discarded()) posted = apSettingsPosted(body);
    if (!posted) {
      writeError(res, 400, "bad settings");
      return;
    }
    // apRun holds the same lock from its load to its save. Without it, a run that loaded before
    // this save would write its older rules back over the posted ones.
    std::lock_guard lock(autopilotMu_);
    apSettings st = apLoad();
    st.Screenshots = posted->Screenshots;
    st.Downloads = posted->Downloads;
    st.Installers = posted->Installers;
    st.LowSpace = posted->LowSpace;
    base::Status saved;
    if (deps_.store) {
      saved = deps_.store->SetKV("autopilot", ToJSON(st).dump());
    } else {
      saved = base::Fail("no store");
    }
    if (!saved) {
      writeError(res, 500, saved.error().message());
      return;
    }
  }

  // Read back after the lock is released, so the preview's searches run unlocked.
  apSettings st = apLoad();
  apPlan plan = apPlanNow(st);
  MountView mv = deps_.mounter ? deps_.mounter->Status() : MountView{};
  auto provider = ActiveProvider();
  // The same three conditions apRun requires before it moves files: the drive is mounted, the
  // provider is authenticated, and the provider is named "gdrive".
  const bool cloudReady = mv.mounted && provider && provider->IsAuthenticated() && provider->Name() == "gdrive";
  auto size = [](const scanner::Candidate& c) { return c.Size; };

  nlohmann::ordered_json j;
  j["settings"] = ToJSON(st);
  j["preview"] = {{"screenshots", Preview(plan.Screenshots, size)},
                  {"downloads", Preview(plan.Downloads, size)},
                  {"installers", Preview(plan.Installers, [](const apInstaller& i) { return i.c.Size; })},
                  {"low_space", Preview(plan.LowSpace, size)}};
  j["low_space_now"] = plan.LowSpaceNow;
  j["cloud_ready"] = cloudReady;
  // Why the rules that move files stand still even when the cloud is ready.
  j["auto_moves_off"] = deps_.status.movesFreeNothing ? deps_.status.movesFreeNothing() : std::string();
  // Matches the loop's test of LastRun plus the interval. A record that has never run has LastRun
  // 0, so this is the interval itself.
  j["next_run"] = st.LastRun + opts_.autopilotInterval;
  writeJSON(res, 200, j);
}

void Server::handleAutopilotRun(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto r = apRun();
  if (!r) {
    writeError(res, 500, r.error().message());
    return;
  }
  writeJSON(res, 200, ToJSON(*r));
}

}  // namespace halvora::server
