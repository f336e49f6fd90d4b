/*
 * Turns copies of each area's latest scan result into one-line recommendations that say how many
 * bytes acting on them would free. Recommend looks at each optional source in turn and sums what
 * its kind would free. It appends an entry only when that sum is positive. On Linux it then drops
 * the kinds whose tabs only a Mac has. Last, it stable-sorts by bytes, largest first, so ties keep
 * the order they were added in. ToJSON writes the fields with keys in a fixed order for the API.
 */
#include "server/insights/recommendations.h"

#include <algorithm>

#include "base/platform_kind.h"
#include "server/plural.h"

namespace halvora::server {
namespace {

// Ninety days in seconds. An app counts as unused only when src.now minus its last use is strictly
// greater than this.
constexpr int64_t kUnusedAppAge = 90 * 86400;

Recommendation Make(const char* id, const char* title, const char* tab, std::string body, int64_t bytes) {
  // The tab is the third argument here but the last field of Recommendation, so callers must keep
  // the argument order as written.
  return Recommendation{id, title, std::move(body), bytes, tab};
}

// What the tool's cleaner would take without the user choosing: the
// preselected items nothing blocks.
int64_t PreselectedBytes(const devtools::Report& r) {
  // Blocked counts as set when it is any non-empty string. For example, items of 40 MB (selected),
  // 1000 MB (unselected), 2000 MB (selected but blocked) and 2 MB (selected) sum to 42 MB.
  int64_t sum = 0;
  for (const devtools::Category& c : r.Categories)
    for (const devtools::Item& it : c.Items)
      if (it.Selected && it.Blocked.empty()) sum += it.Bytes;
  return sum;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Recommendation& r) {
  return {{"id", r.ID}, {"title", r.Title}, {"body", r.Body}, {"bytes", r.Bytes}, {"tab", r.Tab}};
}

std::vector<Recommendation> Recommend(const RecommendationSources& src) {
  std::vector<Recommendation> out;

  if (src.dev) {
    int64_t cacheBytes = 0, otherBytes = 0, caches = 0, others = 0;
    for (const devclean::Item& it : src.dev->Items) {
      // Only the exact kind "cache" counts as a tool cache. Every other kind, an empty one
      // included, is summed as build output.
      if (it.Kind == "cache") {
        cacheBytes += it.Bytes;
        ++caches;
      } else {
        otherBytes += it.Bytes;
        ++others;
      }
    }
    // Each kind is offered only when its bytes are positive, so items that measure zero bytes
    // produce no entry even when there are some.
    if (cacheBytes > 0)
      out.push_back(Make("dev-caches", "Clear developer caches", "dev/caches",
                         plural(caches, "tool cache") + " that refill on your next build.", cacheBytes));
    if (otherBytes > 0)
      out.push_back(Make("dev-build", "Clean up build files", "dev/build",
                         plural(others, "build folder") + " that rebuild themselves when needed.", otherBytes));
  }

  if (src.apps) {
    const appclean::Result& a = *src.apps;
    if (a.CacheBytes > 0)
      out.push_back(Make("app-caches", "Clear app caches", "apps/caches",
                         plural(static_cast<int64_t>(a.Caches.size()), "app cache") +
                             " over 20 MB. Apps recreate what they need.",
                         a.CacheBytes));
    int64_t staleBytes = 0, stale = 0;
    for (const appclean::App& app : a.Apps) {
      // A LastUsed of 0 is skipped rather than treated as very old. For example, 200 and 91 days
      // ago both count, while 89 days ago does not.
      if (app.LastUsed > 0 && src.now - app.LastUsed > kUnusedAppAge) {
        // An unused app is charged for its bundle plus its data, e.g. 300 MB + 20 MB = 320 MB.
        staleBytes += app.Bytes + app.DataBytes;
        ++stale;
      }
    }
    if (staleBytes > 0)
      out.push_back(Make("stale-apps", "Remove unused apps", "apps/unused",
                         plural(stale, "app") + " not opened in 90+ days.", staleBytes));
  }

  if (src.junk) {
    // The user-data caches are left to the cleaner's own page: apps rebuild
    // them, so they are not offered as junk nothing needs.
    int64_t bytes = 0, count = 0;
    for (const sysclean::Category& c : src.junk->Categories) {
      // Unselected categories, the "caches" ID and unmeasured sizes (zero or negative, such as -1)
      // add neither bytes nor count. A result with nothing else therefore gives no entry.
      if (!c.Selected || c.ID == "caches" || c.Bytes <= 0) continue;
      bytes += c.Bytes;
      count += c.Count;
    }
    if (bytes > 0)
      out.push_back(Make("system-junk", "Clean up system junk", "system",
                         "Old logs, crash reports and temporary files: " + plural(count, "item") +
                             " nothing needs any more.",
                         bytes));
  }

  // A report whose tool is unavailable is skipped even if it lists preselected items.
  if (src.xcode && src.xcode->Available) {
    if (int64_t b = PreselectedBytes(*src.xcode); b > 0)
      out.push_back(Make("xcode", "Clean up Xcode", "dev/xcode",
                         "Old simulator runtimes and caches that Xcode downloads again when needed.", b));
  }
  if (src.docker && src.docker->Available) {
    if (int64_t b = PreselectedBytes(*src.docker); b > 0)
      out.push_back(
          Make("docker", "Clean up Docker", "dev/docker", "Unused images, stopped containers and build cache.", b));
  }

  // The count comes from the number of Leftovers entries, but the bytes come from LeftoverBytes,
  // so the two can disagree if the result does.
  if (src.apps && src.apps->LeftoverBytes > 0)
    out.push_back(Make("leftovers", "Remove app leftovers", "apps/leftovers",
                       "Settings, caches and support files of " +
                           plural(static_cast<int64_t>(src.apps->Leftovers.size()), "app") + " you already deleted.",
                       src.apps->LeftoverBytes));

  // first is the wasted bytes and second the number of extra copies. Only the bytes decide whether
  // to offer the entry; a count of 0 would still read "0 extra copies".
  if (src.dupes && src.dupes->first > 0) {
    int64_t extra = src.dupes->second;
    // The singular is spelled out here, so 1 gives "1 extra copy" and 2 gives "2 extra copies".
    std::string body = extra == 1 ? "1 extra copy" : std::to_string(extra) + " extra copies";
    out.push_back(
        Make("duplicates", "Remove duplicate files", "dupes", body + " of files you already have.", src.dupes->first));
  }

  // Both a synced-file count and local bytes are needed. Files with nothing cached locally would
  // free nothing.
  if (src.stats && src.stats->SyncedFiles > 0 && src.stats->LocalCacheBytes > 0)
    out.push_back(Make("synced", "Make synced files cloud-only", "drive",
                       plural(src.stats->SyncedFiles, "file") + " already safe in the cloud.",
                       src.stats->LocalCacheBytes));

  // Xcode and the app caches and leftovers in ~/Library exist only on a
  // Mac; their pages' tabs are not offered elsewhere, so neither is a way
  // to them.
  if (base::OnLinux()) {
    // Entries are removed after they are built, so the building above runs the same way on every
    // platform.
    std::erase_if(out, [](const Recommendation& r) {
      return r.ID == "xcode" || r.ID == "app-caches" || r.ID == "leftovers";
    });
  }

  // The sort is stable, so equal sizes keep their insertion order. For example, xcode and docker
  // at 42 MB each stay with xcode first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Recommendation& a, const Recommendation& b) { return a.Bytes > b.Bytes; });
  return out;
}

}  // namespace halvora::server
