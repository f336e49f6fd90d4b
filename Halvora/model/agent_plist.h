// The app's launch agent on disk: the property list it writes for the
// daemon, and the one value it ever reads back.
#pragma once

#include <optional>
#include <string>

#include "Halvora/model/paths.h"
#include "base/error.h"

namespace halvora::app {

// The agent as an XML property list: Label, ProgramArguments (the daemon's
// command line for executable), RunAtLoad and KeepAlive true, and the two
// log files in the cache folder.
base::Result<std::string> AgentPlistXml(const std::string& executable, const AppPaths& paths);

// The first element of ProgramArguments of the property list at path (XML or
// binary). Nothing when the file is missing, does not parse, is not a
// dictionary, or ProgramArguments is absent, empty or not all texts.
std::optional<std::string> AgentBinary(const std::string& plist_path);

}  // namespace halvora::app
