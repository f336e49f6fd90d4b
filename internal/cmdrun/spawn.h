// The one place a child process is made, and the one loop that watches it
// until it ends, shared by the runner's modes (Run, Stream, Start). Not for
// use outside this package.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmdrun/runner.h"

namespace halvora::cmdrun::detail {

struct SpawnMode {
  bool pipes = true;          // false: every standard stream on /dev/null
  bool merge_output = false;  // standard error into the standard output pipe
  bool null_input = false;    // standard input from /dev/null instead of a pipe
  bool new_session = false;   // setsid rather than only a process group
  // Without pipes: where standard output and error go (-1: /dev/null).
  int out_fd = -1, err_fd = -1;
};

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

base::Result<Spawned> Spawn(const Command& cmd, const SpawnMode& mode);

// waitpid for a child that Spawn made; once it is reaped it is forgotten.
// Every child of Spawn's is waited for through this, so the orphan reaper
// never takes an exit status its caller waits for.
pid_t WaitSpawned(pid_t pid, int* status, int options);

// Forgets a child of Spawn's that its caller will not wait for here.
void ForgetSpawned(pid_t pid);

// Reaps every ended child of this process that Spawn did not make: the
// orphans a subreaper adopts.
void ReapOrphans();

struct Watch {
  std::chrono::milliseconds timeout{0};  // 0: none
  std::stop_token stop;
  // 0: SIGKILL to the group at once; otherwise SIGTERM, then SIGKILL this
  // long after unless the child has exited.
  std::chrono::milliseconds grace{0};
  // After the child exits its pipes are read this long at most: whatever
  // it left behind may hold them open forever.
  std::chrono::milliseconds drain{std::chrono::seconds(2)};
  // The child leads a session of its own: a stop or the time-out signals
  // every process of that session, and Supervise returns only once none is
  // left.
  bool whole_session = false;
  // With whole_session: the token the command carries in its environment
  // (process_tree.h), which finds its processes that left the session.
  std::string token;
};

// Feeds input to sp.in, hands what arrives on sp.out and sp.err to the
// sinks, enforces the time-out and the stop token, and reaps the child.
// Closes every descriptor of sp.
void Supervise(Spawned& sp, std::string_view input, const Watch& w,
               const std::function<void(const char*, size_t)>& on_out,
               const std::function<void(const char*, size_t)>& on_err, Output& res);

}  // namespace halvora::cmdrun::detail
