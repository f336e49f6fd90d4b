// What the launchctl stand-in remembers between runs: per domain ("gui/<uid>",
// "system"), the loaded jobs with their definition and process, and the
// enabled/disabled overrides. One JSON file per user, read and written under
// an exclusive lock for the whole of one command, replaced atomically.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace halvora::launchctl {

// A loaded job: its definition as read at load time and its process, if any.
struct Job {
  std::string plist;
  std::vector<std::string> args;  // the program and its arguments
  std::string stdout_path, stderr_path;
  bool run_at_load = false;
  bool keep_alive = false;
  int throttle = 10;         // seconds: a kept-alive program starts no more often than this
  pid_t pid = 0;             // 0: no process started
  uint64_t start_ticks = 0;  // the process's start time, so a reused pid is not taken for it
  // pid is the supervisor that keeps the program running (kept-alive jobs),
  // not the program itself.
  bool supervised = false;
};

struct Domain {
  std::map<std::string, Job> jobs;       // by label
  std::map<std::string, bool> disabled;  // label -> switched off
};

struct State {
  std::map<std::string, Domain> domains;
  // The boot the jobs were loaded in. A state file that outlived a restart
  // of the machine (the cache-folder fallback) names processes that are long
  // gone, and jobs the service manager no longer has: it is read as empty,
  // so the login's bootstrap loads them afresh.
  std::string boot_id;
};

// This boot's id from the kernel; empty when unreadable.
std::string CurrentBootId();

// $HV_LAUNCHCTL_STATE when set; else launchctl.json in "halvora" under
// $XDG_RUNTIME_DIR, else under the user's cache folder.
std::string StatePath();

// The state file held under its lock for the life of the object.
class LockedState {
 public:
  static base::Result<LockedState> Open(const std::string& path);
  LockedState(LockedState&& o) noexcept;
  LockedState& operator=(LockedState&&) = delete;
  ~LockedState();

  State& state() { return state_; }
  base::Status Save() const;

 private:
  LockedState(std::string path, int lock_fd, State s)
      : path_(std::move(path)), lock_fd_(lock_fd), state_(std::move(s)) {}
  std::string path_;
  int lock_fd_ = -1;
  State state_;
};

}  // namespace halvora::launchctl
