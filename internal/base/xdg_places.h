// Where a Linux home keeps things by the XDG rules: the four base folders
// (caches, settings, data, state), which the environment may move anywhere,
// and the user's own folders (Documents, Downloads, ...), which
// user-dirs.dirs may rename ("Dokumente") or move within the home.
//
// These are the pure rules; every disk tool reaches them through
// devclean's home hooks, so a test's fake home and environment hold for all
// of them alike.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvora::base {

// Whether folder is home itself or a folder above it ("/" included), as
// the file system resolves it: by its cleaned path, by its path with every
// link resolved (TMPDIR set to a link to the home) and, when it exists, by
// device and inode against the home and each folder above the home (a bind
// mount of the home elsewhere). A folder that holds the home holds every
// file of the user's, so no variable may make it a place of one kind of
// file. A home that is not absolute leaves only "/" holding it.
bool HoldsHome(std::string_view folder, std::string_view home);

// The same for a folder already open or looked at: whether st (a folder's
// stat) is home's or that of a folder above home.
bool IsHomeOrAbove(const struct stat& folder, std::string_view home);

// The base folder an XDG variable's value names: the value when it is an
// absolute path, else fallback under home (an empty, unset or relative
// value is ignored, as the XDG rules say). A value naming the home itself
// or a folder above it (HoldsHome) is ignored too: a base folder holds one
// kind of file, and taking the home for one would make every folder of the
// user's a cache, or every log in it the state's. "" when neither is
// absolute.
std::string XdgBaseFolder(std::string_view value, std::string_view fallback, std::string_view home);

// The XDG_<NAME>_DIR entries of a user-dirs.dirs text, NAME ("DOCUMENTS")
// to the absolute, cleaned folder. The file is the user's, but it is input
// all the same: a value that is not "$HOME/..." or an absolute path, that
// holds "..", or that leads outside home is left out, and so is one naming
// home itself (how the file says a folder is not used).
std::map<std::string, std::string> ParseUserDirs(std::string_view text, std::string_view home);

// The user's folders as found in configHome/user-dirs.dirs; nullopt when
// the file is not there (or not a readable regular file), which is when the
// English names hold.
std::optional<std::map<std::string, std::string>> ReadUserDirs(const std::string& configHome,
                                                                const std::string& home);

// The English name a folder has when user-dirs.dirs is absent
// ("DOCUMENTS" -> "Documents"); "" for a name the rules do not know.
std::string_view DefaultUserDirName(std::string_view name);

}  // namespace halvora::base
