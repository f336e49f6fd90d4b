// Leftovers: what apps that are no longer installed left in the user's
// Library (support folders, caches, settings, saved state, web data, logs,
// launch agents whose program is gone), grouped by vendor, and their removal.
// Nothing is offered unless the question "which apps are installed?" got a
// full answer: a partial one would make an installed app's data look left
// behind.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "appclean/records.h"
#include "base/context.h"
#include "base/error.h"
#include "devclean/progress.h"

namespace halvora::appclean {

// A file's modification time in whole seconds.
inline int64_t MTime(const struct stat& st) { return static_cast<int64_t>(st.st_mtim.tv_sec); }

// Leftovers younger than this are never offered or removed.
inline constexpr int64_t kStaleSeconds = 30 * 24 * 3600;

// Null when the context was cancelled; otherwise the groups, largest first
// (empty when the installed apps could not be told).
std::optional<std::vector<Leftover>> ScanLeftovers(const base::Context& ctx, const std::vector<App>& apps,
                                                   const std::vector<std::string>& running,
                                                   const std::set<std::string>& skipPaths);

struct LeftoverRemoval {
  int64_t freed = 0;    // what the disk got back
  int64_t pending = 0;  // what it gets back when programs close the files they hold
  std::vector<std::string> removed;  // ids of groups removed whole
  std::vector<std::string> errs;
};

// Removes the chosen groups of list. Each item is checked again first and
// kept when it no longer is a leftover (its app came back, it was used since
// the scan, a program runs from it, it became a link).
LeftoverRemoval RemoveLeftovers(const std::vector<Leftover>& list, const std::vector<std::string>& ids,
                                const devclean::Job& j);

// The rules, each usable alone.

// A folder searched for leftovers and what its entries are.
struct LeftoverPlace {
  std::string dir;
  std::string kind;
  std::string suffix;  // entry names must end with it; empty: any name
};
std::vector<LeftoverPlace> leftoverPlaces();

// The identifier an entry of place stands for, or nothing.
std::optional<std::string> leftoverID(const LeftoverPlace& place, std::string_view name);

// Matches the reverse-DNS shape a bundle identifier must have.
bool isReverseDNS(std::string_view id);
// Identifier prefixes that are never leftovers (system, tools, frameworks).
bool isSkippedID(std::string_view lowerID);
// The parts of an identifier that name its vendor ("com.acme.editor": acme).
std::vector<std::string> vendorParts(std::string_view id);
// A display name for a group key ("x-tool-app": X-tool).
std::string guessName(std::string_view key);

// Newest modification time of p and its direct entries (at most 2,001).
int64_t newest(const base::Context& ctx, const std::string& p);
// A launch agent whose program is an absolute path that no longer exists.
bool agentProgramMissing(const std::string& plistPath);

// The lower-cased identifiers installed now: those of apps, those the
// platform's search knows (mdfind where it exists, the Applications folders
// here) and those of every bundle in the Applications folders. Fails when
// the search fails.
base::Result<std::set<std::string>> installedBundleIDs(const base::Context& ctx, const std::vector<App>& apps);

}  // namespace halvora::appclean
