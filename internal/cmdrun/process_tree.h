// Which living processes belong to a command, read from /proc. A command
// may leave its session (setsid) and lose its parent on the way; with the
// daemon as the subreaper such an orphan comes back to the daemon, and the
// token the command was given in its environment tells it apart from the
// orphans of the daemon's other commands. Not for use outside this package.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace halvora::cmdrun::detail {

// The environment variable that carries a streamed command's token.
inline constexpr const char* kCommandTokenVar = "HALVORA_COMMAND_TOKEN";

// A token no other command of this process was given.
std::string NewCommandToken();

// The living (not zombie) processes of the command whose first process is
// leader: the members of its session, its descendants, and every
// descendant of this process whose environment carries token, with their
// own descendants. leader itself is left out once it has been reaped.
std::vector<pid_t> CommandProcesses(pid_t leader, const std::string& token);

// This process's children, living or not.
std::vector<pid_t> OwnChildren();

}  // namespace halvora::cmdrun::detail
