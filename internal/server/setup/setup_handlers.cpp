// The setup endpoints: mount and unmount the drive, show it in the file
// manager, the recent activity, the settings, and the daemon's launch agent.
//
// "mount_wanted" tells the daemon's auto-mount task whether the user wants
// the drive; an unmount writes "0" before it takes the drive down, so the
// task cannot put it straight back in between. A new mount path needs the
// mount manager's consent, asked while the server's write lock is held:
// always the server's lock first, then the manager's.
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/sync/sleep.h"
#include "macos/launch_agent.h"
#include "macos/opener.h"
#include "macos/platform.h"
#include "macos/process_path.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/http/result.h"
#include "server/server.h"
#include "server/setup/settings_rules.h"

namespace halvora::server {
namespace {

constexpr int kActivityLimit = 60;
constexpr char kFallbackExecutable[] = "/usr/local/bin/halvora";

}  // namespace

void Server::handleMount(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  if (!deps_.mounter) {
    writeError(res, 500, "mount manager unavailable");
    return;
  }
  // A mount already under way is waited for (without any lock) rather than
  // answered with "mount already in progress". Another press can start its
  // mount between our last look and ours (a double click, two dashboards):
  // that one is waited for too, within the same budget.
  auto stop = closing_.get_token();
  int waits = 0;
  for (int attempt = 0;; ++attempt) {
    for (; deps_.mounter->Status().mounting && waits < opts_.mountWaitTries; ++waits) {
      if (!base::SleepFor(stop, opts_.mountWaitPoll)) break;
    }
    auto st = deps_.mounter->Mount();
    if (st) break;
    if (attempt < 2 && waits < opts_.mountWaitTries && !stop.stop_requested()) {
      MountView mv = deps_.mounter->Status();
      if (mv.mounting || mv.mounted) continue;
    }
    writeResult(res, st.error(), 400);
    return;
  }
  if (deps_.store) {
    if (auto st = deps_.store->SetKV("mount_wanted", "1"); !st)
      base::Logf("save mount_wanted: %s", st.error().message().c_str());
  }
  writeJSON(res, 200, deps_.mounter->Status().json);
}

void Server::handleUnmount(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  if (!deps_.mounter) {
    writeError(res, 500, "mount manager unavailable");
    return;
  }
  std::optional<std::string> before;
  if (deps_.store) {
    if (auto v = deps_.store->GetKV("mount_wanted")) before = *v;
    if (auto st = deps_.store->SetKV("mount_wanted", "0"); !st)
      base::Logf("save mount_wanted: %s", st.error().message().c_str());
  }
  if (auto st = deps_.mounter->Unmount(); !st) {
    // The drive is still there: the wish stays what it was.
    if (deps_.store && before) (void)deps_.store->SetKV("mount_wanted", *before);
    writeResult(res, st.error(), 500);
    return;
  }
  writeJSON(res, 200, deps_.mounter->Status().json);
}

void Server::handleOpenFinder(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  std::string path;
  if (deps_.mounter) {
    MountView mv = deps_.mounter->Status();
    if (mv.mounted) path = mv.mountPath;
  }
  if (path.empty()) {
    std::shared_lock lock(mu_);
    path = deps_.cfg->Get()->CacheDir;
  }
  // The opener is only started, but a failure to start it is not "opened".
  if (auto st = macos::OpenInFinder(path); !st) {
    writeResult(res, st.error(), 500);
    return;
  }
  nlohmann::ordered_json j;
  j["opened"] = path;
  writeJSON(res, 200, j);
}

void Server::handleActivity(const httplib::Request&, httplib::Response& res) {
  if (!deps_.store) {
    writeError(res, 500, "metadata store unavailable");
    return;
  }
  auto rows = deps_.store->ListRecentActivity(kActivityLimit);
  if (!rows) {
    writeResult(res, rows.error(), 500);
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const db::ActivityEntry& a : *rows) list.push_back(db::ToJSON(a));
  writeJSON(res, 200, list);
}

void Server::handleSettings(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET") {
    std::shared_ptr<const config::Config> cur;
    {
      std::shared_lock lock(mu_);
      cur = deps_.cfg->Get();
    }
    writeJSON(res, 200, config::ToJSON(*cur));
    return;
  }
  if (!RequireMethod(req, res, {"PUT", "POST"}, "GET or PUT required")) return;

  std::shared_ptr<const config::Config> before;
  {
    std::shared_lock lock(mu_);
    before = deps_.cfg->Get();
  }
  auto decoded = DecodeSettings(req.body, *before);
  if (!decoded) {
    writeError(res, 400, "invalid settings json");
    return;
  }
  const SettingsRequest& want = *decoded;
  std::string home = macos::CurrentPlatform()->home_dir();
  if (auto st = CheckSettings(want, *before, home); !st) {
    writeError(res, 400, st.error().message());
    return;
  }
  std::optional<std::string> usable;
  if (want.Has("mount_path")) {
    // The path in use is no change, even where it could not be made today
    // (a disk not attached): a page that sends the whole record back must
    // not be refused for it.
    if (base::CleanPath(want.values.MountPath) == base::CleanPath(before->MountPath)) {
      usable = before->MountPath;
    } else {
      auto checked = CheckMountPath(want.values.MountPath, before->CacheDir);
      if (!checked) {
        writeError(res, 400, checked.error().message());
        return;
      }
      usable = *checked;
    }
  }
  bool pathGiven = usable.has_value();
  const std::string newPath = usable.value_or("");

  // Asked before the write lock: the status can take a moment (it reads the
  // mount table), and readers must not wait behind it.
  bool busy = false;
  if (pathGiven && deps_.mounter) {
    MountView mv = deps_.mounter->Status();
    busy = mv.mounted || mv.mounting;
  }

  config::Config saved;
  std::optional<std::string> movedTo;
  {
    std::unique_lock lock(mu_);
    bool pathChange = pathGiven && newPath != deps_.cfg->Get()->MountPath;
    if (pathChange && (busy || (deps_.mounter && !deps_.mounter->SetMountPath(newPath)))) {
      lock.unlock();
      writeError(res, 409, "unmount the drive before changing the mount path");
      return;
    }
    deps_.cfg->Update([&](config::Config& c) {
      if (pathChange) c.MountPath = newPath;
      ApplySettings(c, want);
    });
    if (pathChange) movedTo = newPath;
    saved = *deps_.cfg->Get();
  }
  saveConfig(saved);
  if (movedTo && deps_.tiering) {
    // The links left in place of offloaded files name the mount path; they
    // follow it before the change is answered, so a file opened right after
    // opens through the new place.
    RepointCount r = deps_.tiering->RepointOffloadLinks();
    if (r.repointed > 0) base::Logf("Re-pointed %lld offloaded links to %s", static_cast<long long>(r.repointed), movedTo->c_str());
  }
  if (deps_.tiering) deps_.tiering->TriggerEvict(false);
  writeJSON(res, 200, config::ToJSON(saved));
}

void Server::handleLaunchd(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto body = ReadBody(req, res);
  if (!body) return;
  std::optional<bool> wanted = GetBool(*body, "enabled");
  if (!wanted) {
    writeError(res, 400, "invalid json");
    return;
  }
  const bool enabled = *wanted;

  base::Status st;
  if (!enabled) {
    st = macos::UninstallLaunchAgent();
  } else {
    std::shared_ptr<const config::Config> cfg;
    {
      std::shared_lock lock(mu_);
      cfg = deps_.cfg->Get();
    }
    std::string exe = macos::ExecutablePath();
    if (exe.empty() || !exe.starts_with('/')) exe = kFallbackExecutable;
    // The agent starts this same daemon: on a dashboard address other than
    // the default, a copy without it would serve somewhere else.
    const std::string listen =
        cfg->ListenAddr == config::DefaultConfig().ListenAddr ? std::string() : cfg->ListenAddr;
    st = macos::InstallLaunchAgent(exe, cfg->MountPath, cfg->CacheDir, cfg->StaleDays, listen);
  }
  if (!st) {
    writeResult(res, st.error(), 500);
    return;
  }
  nlohmann::ordered_json j;
  j["launchd_installed"] = macos::IsLaunchAgentInstalled();
  writeJSON(res, 200, j);
}

}  // namespace halvora::server
