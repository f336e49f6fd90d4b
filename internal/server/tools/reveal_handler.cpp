// Showing a file in the file manager, for the duplicate finder's and the
// space map's rows. Only places in the home folder, in /Applications or on
// the mounted drive are shown. The desktop's opener cannot select a file
// inside its folder, so the folder that holds the target is opened.
#include <sys/stat.h>

#include "base/files.h"
#include "macos/opener.h"
#include "macos/platform.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/http/result.h"
#include "server/server.h"

namespace halvora::server {
namespace {

bool Within(const std::string& p, const std::string& top) {
  return !top.empty() && (p == top || p.starts_with(top + "/"));
}

}  // namespace

void Server::handleReveal(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto body = ReadBody(req, res, "path required");
  if (!body) return;
  auto path = GetString(*body, "path");
  auto cloud = GetBool(*body, "cloud");
  if (!path || !cloud || path->empty()) {
    writeError(res, 400, "path required");
    return;
  }
  std::string p = base::CleanPath("/" + *path);

  std::string target;
  if (!*cloud) {
    std::string home = macos::CurrentPlatform()->home_dir();
    if (home != "/") home = base::CleanPath(home);
    if (!(home != "/" && Within(p, home)) && !Within(p, "/Applications")) {
      writeError(res, 403, "only files in your home folder or Applications");
      return;
    }
    target = p;
  } else {
    if (!deps_.mounter || !deps_.mounter->Status().mounted) {
      writeError(res, 412, "mount the Halvora drive first");
      return;
    }
    target = base::JoinPath(mountPath(), p);
  }

  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    writeError(res, 404, "it\u2019s no longer there");
    return;
  }
  std::string folder = target == "/" ? target : base::CleanPath(target + "/..");
  if (auto st2 = macos::OpenInFinder(folder); !st2) {
    writeResult(res, st2.error(), 500);
    return;
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"revealed", true}});
}

}  // namespace halvora::server
