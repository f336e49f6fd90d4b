// The home-folder hook of the cleanup package.
#include "devclean/home.h"

#include <cstdlib>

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

std::function<std::string(const std::string&)> xdgVariable = [](const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return std::string(v ? v : "");
};

std::string XdgFolder(const std::string& variable, std::string_view fallback, const std::string& home) {
  const std::string v = xdgVariable ? xdgVariable(variable) : std::string();
  if (!v.empty() && v.front() == '/') return base::CleanPath(v);
  if (home.empty() || home.front() != '/') return {};
  return base::JoinPath(base::CleanPath(home), fallback);
}

}  // namespace halvora::devclean
