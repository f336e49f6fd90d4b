// The home-folder hook of the cleanup package.
#include "devclean/home.h"

#include <cstdlib>

#include "base/files.h"
#include "base/xdg_places.h"

namespace halvora::devclean {

std::string SystemHome() {
  std::string h = base::HomeDir();
  // A relative or empty HOME gives "", so no path is built under the working folder;
  // "/home/someone/" is cleaned to "/home/someone".
  if (h.empty() || h.front() != '/') return {};
  return base::CleanPath(h);
}

// Defaults to the real home; tests assign another function.
std::function<std::string()> cacheHome = SystemHome;

std::string UnderHome(std::string_view rel) {
  // Checked again because a replaced hook may return a relative path, and an empty function counts
  // as an unknown home.
  std::string h = cacheHome ? cacheHome() : std::string();
  if (h.empty() || h.front() != '/') return {};
  return base::JoinPath(h, rel);
}

// An unset variable reads as "", which XdgBaseFolder receives in place of a value.
std::function<std::string(const std::string&)> xdgVariable = [](const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return std::string(v ? v : "");
};

std::string XdgFolder(const std::string& variable, std::string_view fallback, const std::string& home) {
  const std::string v = xdgVariable ? xdgVariable(variable) : std::string();
  return base::XdgBaseFolder(v, fallback, home);
}

namespace {
// Returned unchecked: XdgFolder, UserFolderOf and HomeRelative each handle a home that is empty or
// not absolute.
std::string Home() { return cacheHome ? cacheHome() : std::string(); }
}  // namespace

std::string CacheFolder() { return XdgFolder("XDG_CACHE_HOME", ".cache", Home()); }
std::string ConfigFolder() { return XdgFolder("XDG_CONFIG_HOME", ".config", Home()); }
std::string DataFolder() { return XdgFolder("XDG_DATA_HOME", ".local/share", Home()); }
std::string StateFolder() { return XdgFolder("XDG_STATE_HOME", ".local/state", Home()); }

std::string UserFolderOf(const std::string& home, std::string_view name) {
  if (home.empty() || home.front() != '/') return {};
  const std::string h = base::CleanPath(home);
  // user-dirs.dirs is read from the config folder of this home, so an XDG_CONFIG_HOME override
  // moves it too.
  auto dirs = base::ReadUserDirs(XdgFolder("XDG_CONFIG_HOME", ".config", h), h);
  // Only a missing file falls back to the English folder names.
  if (!dirs) {
    std::string_view english = base::DefaultUserDirName(name);
    return english.empty() ? std::string() : base::JoinPath(h, english);
  }
  auto it = dirs->find(std::string(name));
  // If the file exists but leaves the name out, the answer is "", not the English default.
  return it == dirs->end() ? std::string() : it->second;
}

std::string UserFolder(std::string_view name) { return UserFolderOf(Home(), name); }

std::string HomeRelative(const std::string& path) {
  const std::string h = Home();
  if (h.empty() || h.front() != '/') return path;
  const std::string clean = base::CleanPath(h);
  // path is compared as given, not cleaned. With home /home/u, "/home/u/x" gives "~/x", while
  // "/home/u2" fails the prefix test because of the required "/".
  if (path == clean) return "~";
  // A home of "/" is not used as a prefix, so only "/" itself becomes "~".
  if (clean != "/" && path.starts_with(clean + "/")) return "~" + path.substr(clean.size());
  return path;
}

}  // namespace halvora::devclean
