// The inventory half of the app cleaner: which apps are installed, how much
// they and their data take, when each was last used, which per-app cache
// folders are large, and (through leftovers.h) what deleted apps left behind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appclean/records.h"
#include "base/context.h"
#include "base/error.h"

namespace halvora::appclean {

// The whole scan. Fails only with the context's error (and then gives no
// result). skipCaches are cache folders another cleaner already offers.
base::Result<Result> Scan(const base::Context& ctx, const std::set<std::string>& skipCaches);

// Success when the user may move the bundle away: its folder and the bundle
// itself writable by the real user. Otherwise "<folder> isn't writable by
// you", or "installed by an administrator; remove it in Finder".
base::Status CheckMovable(const std::string& bundle);

// The parts of a scan, each usable alone.

// Every .app bundle in the Applications folders and one level below them,
// in name order; links are never listed.
std::vector<std::string> findApps();

// CFBundleIdentifier of a bundle's Info.plist, or empty.
std::string bundleID(const std::string& bundle);

// The last-used dates of the apps, by index (0 when unknown), from one mdls
// run.
std::vector<int64_t> spotlightLastUsed(const std::vector<std::string>& apps);

// One app, or nothing when it is not a bundle to offer (not a folder, one
// of the system's own apps, the bundle holding this daemon).
std::optional<App> inspectApp(const base::Context& ctx, const std::string& path, int64_t lastUsed,
                              const std::vector<std::string>& running, const std::string& self);

// The folders of ~/Library/Caches of at least 20 MiB, largest first.
// byID indexes the inventoried apps by bundle identifier.
std::vector<Cache> scanCaches(const base::Context& ctx, const std::set<std::string>& skip,
                              const std::map<std::string, const App*>& byID);

// The names in a folder, sorted; nothing when it cannot be listed.
std::optional<std::vector<std::string>> listNames(const std::string& dir);

}  // namespace halvora::appclean
