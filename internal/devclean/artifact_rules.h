// What makes a folder a regenerable build or dependency folder: its exact
// name plus a marker file beside it (a node_modules next to package.json).
// The scanner asks while it walks a project; the folder archive asks so it
// can leave such folders out of an archive.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace halvora::devclean {

// Whether parentDir/name is an artifact folder, and how it comes back. The
// rules of a name are tried in order, and the markers of a rule in order; a
// marker counts when an entry of that name exists in parentDir, links
// followed. The folder itself is not looked at.
std::pair<bool, std::string> IsArtifactDir(const std::string& parentDir, std::string_view name);

// The same test against an open parent folder, for a walk that holds one.
std::pair<bool, std::string> IsArtifactDirAt(int parentFd, std::string_view name);

// Whether name is a key of the rules at all (no file-system access).
bool IsArtifactName(std::string_view name);

}  // namespace halvora::devclean
