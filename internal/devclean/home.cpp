// The home-folder hook of the cleanup package.
#include "devclean/home.h"

#include "base/files.h"

namespace halvora::devclean {

std::string SystemHome() {
  std::string h = base::HomeDir();
  if (h.empty() || h.front() != '/') return {};
  return base::CleanPath(h);
}

std::function<std::string()> cacheHome = SystemHome;

std::string UnderHome(std::string_view rel) {
  std::string h = cacheHome ? cacheHome() : std::string();
  if (h.empty() || h.front() != '/') return {};
  return base::JoinPath(h, rel);
}

}  // namespace halvora::devclean
