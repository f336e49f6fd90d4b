// One daemon per cache directory, and what the one running says of itself.
// The instance lock file holds the running daemon's pid and dashboard
// address, so a second copy started with other flags (or none) still
// points the user at the right dashboard.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace halvora::cmd {

// Writes "<pid>\n<dashboard address>\n" into the held lock file.
void RecordInstance(int lock_fd, const std::string& listen_addr);

// The dashboard address the running daemon recorded; empty when unknown.
std::string RecordedDashboard(const std::string& lock_path);

// True when the service manager started this copy for the daemon's own
// launch agent (it names the job in XPC_SERVICE_NAME, as launchd does).
bool StartedByLaunchAgent();

// The pid the daemon that holds (or last held) the lock recorded; 0 when
// unknown.
pid_t RecordedPid(const std::string& lock_path);

// The pid of the daemon whose lock is held only by what it left behind:
// its file names a pid that no longer exists. A killed daemon's lock stays
// held a moment longer by any program it was starting, which shares the
// lock's descriptor until its exec. 0 when the lock's daemon runs or is
// not known.
pid_t EndedLockHolder(const std::string& lock_path);

enum class LockWait { kTaken, kHolderRuns, kStopped, kTimedOut, kFailed };

// Waits until the lock is taken (kTaken), a signal of `stop` arrives, or
// `limit` passes (none: no limit). With the lock's path, the wait is for an
// ended daemon's lock and ends as kHolderRuns once the file names a running
// daemon after all (one started meanwhile). kFailed: flock itself failed.
//
// The desktop's own copy waits without a path or limit instead of exiting,
// so the service manager does not start it again and again while a daemon
// that the user started runs, and it takes over when that one stops.
LockWait AwaitInstanceLock(int lock_fd, const sigset_t& stop, std::optional<std::chrono::seconds> limit = std::nullopt,
                           const std::string& ended_lock_path = {});

// The daemon running for cacheDir, named for the user ("pid N, cache C,
// dashboard http://A"), or empty when none runs: the pid its instance lock
// records, or a daemon started with that cache folder.
std::string RunningDaemonOf(const std::string& cacheDir);

// Why the dashboard's address cannot be bound and what to do: which program
// holds the port (and, for a daemon of ours, its cache folder) and a free
// port to pass instead. Empty when no program listens there.
std::string ListenInUseText(const std::string& listen_addr);

}  // namespace halvora::cmd
