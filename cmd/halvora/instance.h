// One daemon per cache directory, and what the one running says of itself.
// The instance lock file holds the running daemon's pid and dashboard
// address, so a second copy started with other flags (or none) still
// points the user at the right dashboard.
#pragma once

#include <signal.h>

#include <string>

namespace halvora::cmd {

// Writes "<pid>\n<dashboard address>\n" into the held lock file.
void RecordInstance(int lock_fd, const std::string& listen_addr);

// The dashboard address the running daemon recorded; empty when unknown.
std::string RecordedDashboard(const std::string& lock_path);

// True when the service manager started this copy for the daemon's own
// launch agent (it names the job in XPC_SERVICE_NAME, as launchd does).
bool StartedByLaunchAgent();

// Waits until the lock can be taken, or a signal of `stop` arrives (then
// false). The agent's copy waits like this instead of exiting, so the
// service manager does not start it again and again while a daemon that the
// user started runs, and it takes over when that one stops.
bool WaitForInstanceLock(int lock_fd, const sigset_t& stop);

// Why the dashboard's address cannot be bound and what to do: which program
// holds the port (and, for a daemon of ours, its cache folder) and a free
// port to pass instead. Empty when no program listens there.
std::string ListenInUseText(const std::string& listen_addr);

}  // namespace halvora::cmd
