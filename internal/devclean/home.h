// Where this package finds the user's home folder: a replaceable function so
// tests can point it at a scratch folder. It answers the empty text when the
// home folder is unknown, and then nothing under it may be touched: a path
// built from an empty home would land in the daemon's working folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halvora::devclean {

// The home folder when it is known and absolute; empty otherwise.
std::string SystemHome();

// Replaced only by tests, before any cleaner runs.
extern std::function<std::string()> cacheHome;

// rel under cacheHome(), or empty when the home folder is unknown.
std::string UnderHome(std::string_view rel);

// An XDG base-folder variable of the environment ("XDG_CACHE_HOME"), read
// through a hook so a test's tools never follow the runner's own settings.
extern std::function<std::string(const std::string& name)> xdgVariable;

// The folder the variable names when it is absolute, else fallback under
// home ("" when home is not absolute either), as the XDG rules say.
std::string XdgFolder(const std::string& variable, std::string_view fallback, const std::string& home);

// The four base folders of the home folder (cacheHome): $XDG_CACHE_HOME or
// ~/.cache, $XDG_CONFIG_HOME or ~/.config, $XDG_DATA_HOME or
// ~/.local/share, $XDG_STATE_HOME or ~/.local/state. "" when the home
// folder is unknown and the variable unset.
std::string CacheFolder();
std::string ConfigFolder();
std::string DataFolder();
std::string StateFolder();

// One of the user's folders of home by its user-dirs.dirs name ("DOCUMENTS",
// "DOWNLOAD", "DESKTOP", "PICTURES", "MUSIC", "VIDEOS"): the file's folder
// (which may be named "Dokumente" or lie deeper in the home), the English
// name only when the file is absent, "" when the file leaves it out or the
// home is unknown. UserFolder is the same for cacheHome.
std::string UserFolderOf(const std::string& home, std::string_view name);
std::string UserFolder(std::string_view name);

// path as the user reads it: "~/..." inside the home folder, else as it is.
std::string HomeRelative(const std::string& path);

}  // namespace halvora::devclean
