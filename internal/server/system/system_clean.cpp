// Cleaning system junk, for a request and for the weekly clean: one at a
// time, with progress under the job kind "system", a line in the activity
// log when something was freed, and a fresh scan afterwards.
#include <httplib.h>

#include <set>

#include "macos/opener.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/server.h"
#include "server/system/sys_state.h"

namespace halvora::server {
namespace {

// The pane handleSystemPermission opens when the body asks for open_settings.
constexpr char kFullDiskAccessPane[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

}  // namespace

// Returns an empty report and false when another clean holds the flag; callers turn that into a
// 409 or a skipped weekly turn. reviewedAt stays 0 when no scan has been stored.
std::pair<sysclean::Report, bool> Server::runSystemClean(const base::Context& ctx, const std::vector<std::string>& ids,
                                                        const std::set<std::string>& exclude, bool automatic) {
  int64_t reviewedAt = 0;
  {
    std::lock_guard lock(sys_->mu);
    if (sys_->cleaning) return {sysclean::Report{}, false};
    sys_->cleaning = true;
    // The items of the reviewed categories were chosen from this scan.
    if (sys_->result) reviewedAt = sys_->result->ScannedAt;
  }
  // Clears the cleaning flag on every way out, including an exception from Clean or Scan, so a
  // failed clean cannot block later ones.
  struct Done {
    sysState& s;
    ~Done() {
      std::lock_guard lock(s.mu);
      s.cleaning = false;
    }
  } done{*sys_};

  devclean::Job job = deps_.progress->Start("system", "Removing system junk");
  auto prompt = deps_.adminPrompt ? deps_.adminPrompt : devclean::DefaultAdminPrompt();
  sysclean::Report rep =
      sysclean::Clean(ctx, ids, exclude, automatic, job, {.admin = prompt.get(), .reviewedAt = reviewedAt});
  job.Record(nlohmann::ordered_json(rep));

  // Only a clean that freed bytes writes an activity row and adds to the counter that the status
  // report reads as "dev_freed_bytes"; a zero result leaves both untouched.
  if (rep.Freed > 0 && deps_.store) {
    std::string msg = std::string(automatic ? "Weekly system cleanup" : "System cleanup") + " removed " +
                      std::to_string(rep.Removed) + " item(s) of junk";
    (void)deps_.store->LogActivity("devclean", "/system", msg, rep.Freed);
    (void)deps_.store->AddCounter("dev_cleanup_freed_bytes", rep.Freed);
  }
  // The rescan runs on this thread, so the caller waits for it, and the cleaning flag stays set
  // until it is done. endsScan is false, so a background scan's scanning flag is not cleared here.
  // It also publishes "system_scan".
  storeSystemResult(sysclean::Scan(ctx), false);
  return {std::move(rep), true};
}

void Server::handleSystemClean(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto body = ReadBody(req, res, "categories required");
  if (!body) return;
  std::vector<std::string> ids;
  std::set<std::string> exclude;
  try {
    // A "categories" value that is not an array of strings, or a malformed "exclude", throws. The
    // catch then empties ids, and both end in the same 400.
    if (auto c = body->find("categories"); c != body->end() && !c->is_null()) ids = c->get<std::vector<std::string>>();
    if (auto e = body->find("exclude"); e != body->end() && !e->is_null()) {
      for (const std::string& p : e->get<std::vector<std::string>>()) exclude.insert(p);
    }
  } catch (const nlohmann::json::exception&) {
    ids.clear();
  }
  if (ids.empty()) {
    writeError(res, 400, "categories required");
    return;
  }
  auto [rep, started] = runSystemClean(requestContext(), ids, exclude, false);
  if (!started) {
    writeError(res, 409, "a cleanup is already running");
    return;
  }
  writeJSON(res, 200, nlohmann::ordered_json(rep));
}

void Server::handleSystemPermission(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto body = ReadBody(req, res, "unknown permission");
  if (!body) return;
  auto id = GetString(*body, "id");
  auto allow = GetBool(*body, "allow");
  auto open = GetBool(*body, "open_settings");
  // In the tests, a missing "allow" or "open_settings" counts as false, while a non-boolean one,
  // or any id but "mail", is refused.
  if (!id || *id != "mail" || !allow || !open) {
    writeError(res, 400, "unknown permission");
    return;
  }
  // Opening the pane takes precedence over "allow": nothing is stored and no scan starts.
  if (*open) {
    (void)macos::OpenURL(kFullDiskAccessPane);
    writeJSON(res, 200, nlohmann::ordered_json{{"opened", true}});
    return;
  }
  // The value is stored before the scan starts, so the MailAllowed hook that the scan consults
  // sees the new choice.
  if (deps_.store) (void)deps_.store->SetKV("sys_mail_allowed", *allow ? "1" : "0");
  bool granted = *allow && sysclean::ProbeMail();
  // Scans again so that Mail's category reflects the choice; this does nothing if a scan is
  // already running.
  startSystemScan();
  writeJSON(res, 200, nlohmann::ordered_json{{"granted", granted}});
}

}  // namespace halvora::server
