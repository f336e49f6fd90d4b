// The developer tools' download and build caches in the home folder that the
// developer cleaner offers. Other cleaners (apps, system junk) leave these
// paths to it, so one cache is never offered twice under two names.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace halvora::devclean {

struct CacheDef {
  const char* rel;  // under the home folder
  const char* label;
  const char* rebuild;
  const char* warning;  // "" when none
};

// The 17 caches, in scan order.
const std::vector<CacheDef>& ToolCaches();

// The home folder (cacheHome) joined with every cache's rel, whether or not
// it exists; empty when the home folder is unknown.
std::set<std::string> KnownCachePaths();

}  // namespace halvora::devclean
