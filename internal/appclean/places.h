// Where the app cleaner looks: the two Applications folders and the user's
// Library, under the home-folder and system-root hooks shared by the disk
// tools. Paths built from a bundle's identifier or name go through
// ChildPath, so an identifier such as ".." or "a/b" can never turn a data
// path into the Library folder itself, the home folder or anything outside.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::appclean {

// The home folder, or empty when unknown (then nothing in it is touched).
// By default the disk tools' shared home hook.
extern std::function<std::string()> home;

// "/Applications" (under the system root) and ~/Applications, in that
// order; a root that cannot be placed is left out.
std::vector<std::string> AppRoots();

// ~/Library/<sub> (sub may be empty for ~/Library), or empty when the home
// folder is unknown.
std::string LibraryDir(std::string_view sub = {});

// dir joined with name when name is one path element (not empty, ".",
// "..", and holding no "/" or NUL); empty otherwise, and for an empty dir.
std::string ChildPath(const std::string& dir, std::string_view name);

// Whether path names an entry directly inside dir (not dir itself).
bool IsDirectChild(std::string_view dir, std::string_view path);

// Whether some running program's executable lies inside folder.
bool RunsInside(const std::vector<std::string>& running, std::string_view folder);

// s with its ASCII letters lower-cased: identifiers and folder names are
// compared without regard to case.
std::string Lower(std::string_view s);

}  // namespace halvora::appclean

namespace halvora::appclean {

// One text value of a property list file ("ProgramArguments.0"); empty on
// any failure, as an unreadable bundle value counts as absent.
std::string plistValue(const std::string& path, std::string_view keyPath);

}  // namespace halvora::appclean
