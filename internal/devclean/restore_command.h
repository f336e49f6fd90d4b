// The command that brings a deleted dependency folder back, chosen from the
// lock and manifest files beside it. The texts are fixed: nothing of the
// folder's path or name but the two known environment names is ever part of
// one, so a reinstall can hand it to a shell as it stands.
#pragma once

#include <string>
#include <string_view>

namespace halvora::devclean {

// The command that recreates parent/name, or "" when there is none.
std::string RestoreCommand(const std::string& parent, std::string_view name);

}  // namespace halvora::devclean
