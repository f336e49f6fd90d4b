// The running programs of this user, as the mount manager needs them: which
// of them run a given program and with what arguments, and ending some of
// them. A mount program left behind by a daemon that died is found and
// ended this way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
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

// One process and every path it uses: its program, its working folder, the
// files it holds open and the files it maps (libraries, a venv's modules).
struct ProcessUse {
  pid_t pid = 0;
  std::string name;  // the kernel's short name of the process ("python3")
  std::vector<std::string> paths;
};

// What the running processes use, read in one pass over /proc, so that a
// clean of many folders asks once. Processes of other users that this one
// may not look into are left out without a word; a root daemon sees them all.
struct FilesInUse {
  std::vector<ProcessUse> processes;
  // Device and inode (as st_dev and st_ino) of every file held open or
  // mapped, also those reached by a name since removed.
  std::set<std::pair<uint64_t, uint64_t>> held;

  // The first process whose program, working folder, open or mapped file is
  // path or lies below it; null when none does.
  const ProcessUse* UserOf(const std::string& path) const;
};

// Of this process itself only the regular files it holds open are read
// (own_use.h): its own walks are not a use.
FilesInUse ReadFilesInUse(std::stop_token stop = {});

}  // namespace halvora::macos
