// Gathering the status object; see status.h.
#include "server/status/status.h"

#include <sys/stat.h>

#include "macos/platform_words.h"
#include "server/cloud_name.h"

namespace halvora::server {
namespace {

template <class T, class Fn>
T Or(const Fn& fn, T fallback) {
  return fn ? fn() : fallback;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

nlohmann::ordered_json BuildStatusReport(const base::Context& ctx, const StatusSources& src,
                                         const StatusInputs& in) {
  using nlohmann::ordered_json;
  ordered_json quota = nullptr;
  std::string quotaError;
  std::string activeName;
  bool signedIn = false;
  bool canShare = false;
  if (in.active != nullptr) {
    activeName = in.active->Name();
    signedIn = in.active->IsAuthenticated();
    canShare = in.active->CanShare();
    if (in.active->IsAuthenticated()) {
      auto q = in.active->StorageQuota(ctx.WithTimeout(in.quotaTimeout));
      if (q) {
        quota = gdrive::ToJSON(*q);
      } else {
        quotaError = q.error().message();
      }
    }
  }

  const config::Config empty{};
  const config::Config& cfg = in.cfg != nullptr ? *in.cfg : empty;

  const std::string movesFreeNothing = Or(src.movesFreeNothing, std::string());
  ordered_json stats = Or(src.stats, ordered_json(nullptr));
  // A file moved to a cloud on this disk still takes its room here: what
  // lives only in the cloud was moved, not freed ("cloud_only_bytes" still
  // says how much).
  if (!movesFreeNothing.empty() && stats.is_object() && stats.contains("saved_disk_bytes")) {
    stats["saved_disk_bytes"] = 0;
  }

  ordered_json j;
  j["stats"] = std::move(stats);
  j["dev_freed_bytes"] = Or(src.devFreedBytes, int64_t{0});
  j["disk"] = Or(src.disk, ordered_json(nullptr));
  j["mount"] = Or(src.mount, ordered_json(nullptr));
  j["quota"] = std::move(quota);
  j["quota_error"] = quotaError;
  j["provider_mode"] = cfg.ProviderMode;
  j["active_provider"] = activeName;
  // The cloud as the pages name it, and whether its files can be shared.
  j["provider_name"] = CloudDisplayName(activeName, signedIn);
  j["can_share"] = canShare;
  j["gdrive_has_creds"] = Or(src.gdriveHasCreds, false);
  j["gdrive_builtin"] = Or(src.gdriveBuiltin, false);
  j["gdrive_custom"] = !cfg.CacheDir.empty() && FileExists(cfg.CredentialsPath());
  j["gdrive_connected"] = in.gdriveClient != nullptr && in.gdriveClient->IsAuthenticated();
  j["gdrive_email"] = in.gdriveClient != nullptr ? in.gdriveClient->UserEmail() : std::string();
  j["gdrive_needs_reconnect"] = Or(src.gdriveNeedsReconnect, false);
  j["gdrive_pending_ops"] = Or(src.gdrivePendingOps, int64_t{0});
  j["gdrive_pending"] = Or(src.gdrivePending, ordered_json::array());
  j["launchd_installed"] = Or(src.launchdInstalled, false);
  j["auto_moves_off"] = movesFreeNothing;
  j["config"] = config::ToJSON(cfg);
  // The words the web app names this platform with (the disk, the
  // computer, its file manager, the watched home folders).
  j["platform"] = macos::Words();
  return j;
}

}  // namespace halvora::server
