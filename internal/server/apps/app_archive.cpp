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
  startArchiveJob(res, "archive", app->Name,
                  [this, archive = deps_.archive, store = deps_.store, a = *app](
                      const base::Context& ctx, const DevJobProgress& progress) -> base::Result<DevJobDone> {
                    auto saved = CountArchived(
                        archive->ArchiveApp(ctx, a.Path, a.Bytes, progress,
                                            [](const std::string& p) { return appclean::RemoveApp(p); }),
                        a.Bytes, store.get());
                    if (saved) pruneApps({a.Path}, {});
                    return saved;
                  });
}

}  // namespace halvora::server
