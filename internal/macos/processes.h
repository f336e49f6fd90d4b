// The running programs of this user, as the mount manager needs them: which
// of them run a given program and with what arguments, and ending some of
// them. A mount program left behind by a daemon that died is found and
// ended this way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace halvora::macos {

struct ProcessInfo {
  pid_t pid = 0;
  std::vector<std::string> argv;

  bool operator==(const ProcessInfo&) const = default;
};

// This user's processes (this one aside) whose program, the last path
// component of argv[0], is `program`. A process that has exited but is not
// yet reaped is left out: it serves nothing and cannot be ended again.
std::vector<ProcessInfo> ProcessesNamed(const std::string& program);

// Asks each process to end (SIGTERM, and SIGCONT so that a stopped one can
// act on it), then waits until every one has exited or the deadline passes.
// Returns how many were signalled.
int EndProcesses(const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point deadline);

}  // namespace halvora::macos
