// An application to the drive's archive, in the developer area's job slot.
// The archive deletes the bundle with the app cleaner's own remover, and
// only after the archive is safe in the cloud.
#include "appclean/removal.h"
#include "base/files.h"
#include "server/apps/app_state.h"
#include "server/scan_lookup.h"
#include "server/server.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"

namespace halvora::server {

void Server::handleAppArchive(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) body = nlohmann::json::object();
  const std::string path = base::CleanPath(GetString(body, "path").value_or(""));
  std::optional<appclean::App> app = FindScanned(*apps_, &appclean::Result::Apps, path);
  if (!app) {
    writeError(res, 400, "app not found in the latest scan, rescan first");
    return;
  }
  if (!app->Blocked.empty()) {
    writeError(res, 400, app->Name + ": " + app->Blocked);
    return;
  }
  if (app->NeedsAdmin) {
    writeError(res, 400,
               app->Name + " was installed by an administrator, so Halvora can't remove it after archiving. "
                           "Uninstall it instead.");
    return;
  }
  if (!deps_.archive) {
    writeError(res, 503, "folder archive not available");
    return;
  }
  auto archive = deps_.archive;
  auto store = deps_.store;
  bool started =
      startDevJob("archive", app->Name,
                  [this, archive, store, a = *app](const base::Context& ctx,
                                                   const DevJobProgress& progress) -> base::Result<int64_t> {
                    ArchiveOutcome out = archive->ArchiveApp(ctx, a.Path, a.Bytes, progress,
                                                             [](const std::string& p) { return appclean::RemoveApp(p); });
                    if (out.error) return base::Fail(*out.error);
                    if (out.node && store && a.Bytes - out.node->Size > 0) {
                      (void)store->AddCounter("dev_cleanup_freed_bytes", a.Bytes - out.node->Size);
                    }
                    pruneApps({a.Path}, {});
                    return a.Bytes;
                  });
  if (!started) {
    writeError(res, 409, "another archive or restore is already running");
    return;
  }
  writeJSON(res, 202, ToJSON(devJobSnapshot()));
}

}  // namespace halvora::server
