// Which program a process runs. The drive uses it to tell background
// indexers and thumbnailers from the user's own programs, and the daemon to
// name itself in its launch agent.
#pragma once

#include <sys/types.h>

#include <string>

namespace halvora::macos {

// The executable path of process pid; empty for a pid of 0 or less, a
// process that is gone, or one whose executable this user may not see.
std::string ProcessPath(pid_t pid);

// The executable path of this process; empty when it cannot be read.
std::string ExecutablePath();

}  // namespace halvora::macos
