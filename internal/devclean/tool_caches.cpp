// The cache table. uv, Hugging Face and ccache keep theirs in the XDG cache
// folder, wherever $XDG_CACHE_HOME puts it. The Library/ entries are where
// the tools keep their caches on a Mac; on Linux they simply do not exist
// and are passed over.
#include "devclean/tool_caches.h"

#include "base/files.h"
#include "devclean/home.h"

namespace halvora::devclean {

// Built once on first call and handed out by reference for the rest of the run; rows ending in
// true are resolved under the XDG cache folder instead of the home folder, and ccache is listed in
// three places (~/.ccache, Library/Caches/ccache and the XDG folder) so whichever one a machine
// uses is found.
const std::vector<CacheDef>& ToolCaches() {
  // The three ccache rows share one label and one rebuild text, so the three places read as the
  // same cache.
  static const char* const kCcache = "ccache compiler cache";
  static const char* const kCcacheRebuild = "Refilled on your next C/C++ builds (first builds are slower)";
  static const std::vector<CacheDef> caches = {
      {"uv", "uv (Python) package cache", "Re-downloaded by uv on demand", "", true},
      {".npm/_cacache", "npm cache", "Re-downloaded by npm on demand", ""},
      {".gradle/caches", "Gradle cache", "Re-downloaded on next Gradle build", ""},
      {".gradle/wrapper/dists", "Gradle distributions", "Re-downloaded on next Gradle build", ""},
      {"Library/Developer/Xcode/DerivedData", "Xcode build data", "Rebuilt on next Xcode build", ""},
      {"Library/Developer/Xcode/iOS DeviceSupport", "iOS device symbols", "Re-copied when a device is connected",
       "Reconnecting a device re-copies several GB"},
      {"Library/Caches/Homebrew", "Homebrew downloads", "Re-downloaded by brew on demand", ""},
      {"Library/Caches/pip", "pip cache", "Re-downloaded by pip on demand", ""},
      {"Library/Caches/Yarn", "Yarn cache", "Re-downloaded by yarn on demand", ""},
      {"Library/Caches/CocoaPods", "CocoaPods cache", "Re-downloaded by pod install", ""},
      {"Library/Caches/JetBrains", "JetBrains IDE caches", "Rebuilt by the IDE (re-indexing on next open)",
       "Close JetBrains IDEs first"},
      {"go/pkg/mod", "Go module cache", "Re-downloaded by go build", ""},
      {"huggingface", "Hugging Face models", "Re-downloaded when a model is next used",
       "Models can be several GB each and slow to re-download", true},
      {".ccache", kCcache, kCcacheRebuild, ""},
      {"Library/Caches/ccache", kCcache, kCcacheRebuild, ""},
      {"ccache", kCcache, kCcacheRebuild, "", true},
      {"Library/Caches/Mozilla.sccache", "sccache compiler cache", "Refilled on your next Rust/C++ builds", ""},
  };
  return caches;
}

std::string CachePath(const CacheDef& c) {
  // Home-relative rows go through UnderHome, which yields "" when the home folder is unknown.
  if (!c.inCacheFolder) return UnderHome(c.rel);
  const std::string folder = CacheFolder();
  // An unknown cache folder gives "" rather than a bare relative rel such as "uv", which would
  // name a place under the current folder.
  return folder.empty() ? std::string() : base::JoinPath(folder, c.rel);
}

std::set<std::string> KnownCachePaths() {
  // An unknown home gives no paths at all, even for the XDG rows whose folder might still be
  // known.
  if (UnderHome("").empty()) return {};
  std::set<std::string> out;
  for (const CacheDef& c : ToolCaches()) {
    std::string p = CachePath(c);
    // Empty paths are dropped, and the set keeps two rows that resolve to one place only once.
    if (!p.empty()) out.insert(std::move(p));
  }
  return out;
}

}  // namespace halvora::devclean
