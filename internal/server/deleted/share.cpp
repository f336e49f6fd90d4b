// Link sharing: a drive file, named by its drive path or by its path in the
// mounted drive, turned into the cloud's link to it. The given path is
// only ever compared as text: it is mapped onto a drive path and looked
// up in the store, never opened on this machine.
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include <httplib.h>

#include "db/paths.h"
#include "macos/platform.h"
#include "server/drive_paths.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/server.h"

namespace halvora::server {
namespace {

constexpr auto kShareLinkLimit = std::chrono::seconds(20);
constexpr std::string_view kDataVolume = "/System/Volumes/Data";

std::string ParentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// The folders that hold this machine's own files rather than drive paths:
// the users' homes and mounted volumes. The home folder's parent stands in
// for "/Users/" where homes live elsewhere.
bool OnThisMachine(std::string_view p) {
  for (std::string_view prefix : {"/Users/", "/Volumes/", "/media/", "/mnt/", "/run/media/"}) {
    if (p.starts_with(prefix)) return true;
  }
  auto platform = macos::CurrentPlatform();
  std::string home = platform && platform->home_dir ? platform->home_dir() : std::string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty() || home == "/") return false;
  std::string homes = ParentOf(home);
  if (homes == "/" || homes == ".") return false;
  return p.starts_with(homes + "/");
}

}  // namespace

void Server::handleShare(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  std::string given;
  bool anyone = false;
  if (j.is_object()) {
    auto p = GetString(j, "path");
    auto a = GetBool(j, "anyone");
    if (p && a) {
      given = *p;
      anyone = *a;
    }
  }
  if (given.empty()) {
    writeError(res, 400, "path required");
    return;
  }

  std::string mount = mountPath();
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  std::string p = given;
  // Finder may report the drive through the resolved location of the
  // mount folder's parent (a linked home folder, say).
  if (size_t slash = mount.rfind('/'); slash != std::string::npos && slash + 1 < mount.size()) {
    std::string parent = ParentOf(mount);
    char real[PATH_MAX];
    if (::realpath(parent.c_str(), real) != nullptr) {
      std::string realPrefix = std::string(real) + (std::string_view(real) == "/" ? "" : "/") + mount.substr(slash + 1);
      if (p.starts_with(realPrefix)) p = mount + p.substr(realPrefix.size());
    }
  }
  if (p.starts_with(std::string(kDataVolume) + mount)) p = p.substr(kDataVolume.size());
  std::string drivePath;
  if (p == mount || p.starts_with(mount + "/")) {
    drivePath = p.substr(mount.size());
  } else if (OnThisMachine(given)) {
    writeError(res, 400, "only files in your Halvora drive have cloud links");
    return;
  } else {
    drivePath = p;
  }
  if (BadDrivePath(drivePath)) {
    writeError(res, 400, "invalid path");
    return;
  }

  auto node = deps_.store->GetNodeByPath(db::NormalizePath(drivePath));
  if (!node) {
    writeError(res, 404, "that file isn\u2019t in your Halvora drive");
    return;
  }
  if (node->GDriveID.empty()) {
    triggerUpload();
    writeError(res, 409, node->Name + " is still uploading. Try again in a moment.");
    return;
  }
  auto provider = ActiveProvider();
  if (provider && provider->Name() == "gdrive" && !provider->Holds(node->GDriveID)) {
    // Its copy is still in the sandbox, which has no links to give.
    writeError(res, 409, node->Name + " is still moving to Google Drive. Try again in a moment.");
    return;
  }
  if (!provider || !provider->CanReach(node->GDriveID)) {
    writeError(res, 412, "connect Google Drive in Setup first");
    return;
  }
  auto link = provider->ShareLink(requestContext().WithTimeout(kShareLinkLimit), node->GDriveID, anyone);
  if (!link) {
    writeError(res, 502, link.error().message());
    return;
  }
  if (anyone) {
    (void)deps_.store->LogActivity("share", node->Path, "Turned on link sharing for " + node->Name, 0);
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"link", *link}, {"name", node->Name}, {"anyone", anyone}});
}

}  // namespace halvora::server
