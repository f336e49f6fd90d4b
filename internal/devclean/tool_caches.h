// The developer tools' download and build caches in the home folder that the
// developer cleaner offers. Other cleaners (apps, system junk) leave these
// paths to it, so one cache is never offered twice under two names.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace halvora::devclean {

struct CacheDef {
  const char* rel;  // under the home folder, or under the XDG cache folder when inCacheFolder
  const char* label;
  const char* rebuild;
  const char* warning;  // "" when none
  bool inCacheFolder = false;
};

// The 17 caches, in scan order.
const std::vector<CacheDef>& ToolCaches();

// Where the cache is: rel under the home folder (cacheHome), or under
// $XDG_CACHE_HOME (else ~/.cache) for the tools that keep it there; "" when
// that folder is unknown.
std::string CachePath(const CacheDef& c);

// Every cache's path, whether or not it exists; empty when the home folder
// is unknown.
std::set<std::string> KnownCachePaths();

}  // namespace halvora::devclean
