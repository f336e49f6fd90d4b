// App icons for the dashboard, only of apps in the last scan: the route
// never converts or serves whatever path a page names.
#include <httplib.h>

#include "appclean/icon.h"
#include "base/files.h"
#include "server/apps/app_state.h"
#include "server/http/file_answer.h"
#include "server/server.h"

namespace halvora::server {

void Server::handleAppIcon(const httplib::Request& req, httplib::Response& res) {
  auto notFound = [&] {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  };
  std::string path = base::CleanPath(req.get_param_value("path"));
  bool known = false;
  {
    std::lock_guard lock(apps_->mu);
    if (apps_->result) {
      for (const appclean::App& a : apps_->result->Apps) known = known || a.Path == path;
    }
  }
  if (!known) return notFound();
  auto png = appclean::IconPNG(path, base::JoinPath(deps_.cfg->Get()->CacheDir, "icons"));
  // A scanned app without a picture is no missing resource: "nothing to
  // show" lets the page draw its letter tile without the browser logging a
  // failed load for every such row.
  if (!png) {
    res.status = 204;
    return;
  }
  res.set_header("Cache-Control", "max-age=86400");
  if (!serveFile(req, res, *png, "image/png")) {
    res.headers.erase("Cache-Control");
    notFound();
  }
}

}  // namespace halvora::server
