// Uninstalling apps and deleting their data. An app leaves its folder with
// one rename into a private staging folder, so it vanishes at once; the slow
// deletion happens there, and what a failed deletion leaves is finished by
// the next removal. Apps the user may not move go in one batch through the
// administrator prompt.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "devclean/admin_prompt.h"
#include "devclean/freed.h"
#include "devclean/progress.h"

namespace halvora::appclean {

// What a removal the system refused for want of the App Management right says.
inline constexpr char kAppManagement[] =
    "macOS blocked this; allow Halvora under System Settings › Privacy & Security › App Management, then "
    "try again";

// The app needs the administrator batch; not a failure for the user.
inline const base::Error ErrNeedsAdmin = base::Error::Sentinel(
    "appclean.needs_admin", "installed by an administrator", base::ErrorKind::kPermission);

// Removes one app as the user, crediting the deletion to j. got, when
// given, gathers what the disk got back: a file of the bundle hard-linked
// from elsewhere frees nothing while that other name stays.
base::Status RemoveAppTracked(const std::string& path, const devclean::Job& j,
                              devclean::Released* got = nullptr);
// The same untracked: the remover the folder archive is handed.
base::Status RemoveApp(const std::string& path);

// The staging folder: ~/.halvora/removing whatever cache folder is set;
// empty when the home folder is unknown.
std::string stagingDir();

struct AdminBatch {
  // The prompt's outcome in the user's words ("cancelled", the App
  // Management text, "couldn’t delete: ...").
  base::Status status;
  // Apps of the batch that were not removed, with why, where that is known
  // for one app (still running, its line of the script failed).
  std::map<std::string, std::string> failed;
};

// Removes the apps with one administrator prompt. Paths that are not
// absolute, existing, non-link .app bundles are left out; running apps are
// left out and named in failed. With nothing left, nothing is run.
AdminBatch RemoveAppsAsAdmin(const std::vector<std::string>& paths, devclean::AdminPrompt& prompt);

struct DataRemoval {
  int64_t freed = 0;  // what the disk got back
  std::vector<std::string> errs;
};

// Deletes an app's data paths. Only entries directly inside the Library
// folders an app keeps its data in are touched; links are passed over.
DataRemoval RemoveData(const std::vector<std::string>& paths, const devclean::Job& j);

}  // namespace halvora::appclean
