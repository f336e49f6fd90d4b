// The daemon's per-user launch agent: the property list that makes the
// service manager start the daemon at login and keep it running, and the
// launchctl runs that load and unload it. The desktop app writes the same
// keys for its own agent, so the two stay interchangeable.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace halvora::macos {

inline constexpr char kLaunchAgentLabel[] = "com.halvora.daemon";

// The home folder joined with "Library/LaunchAgents/com.halvora.daemon.plist";
// without a home folder, that relative path.
std::string LaunchAgentPath();

// True when the plist file exists; its content is not read.
bool IsLaunchAgentInstalled();

// The plist text: the executable path followed by "--mount", the mount path,
// "--cache", the cache directory, "--stale-days", the days, then "--listen"
// and the dashboard's address when one is given (a daemon on another
// address than the default must be started again on that same address),
// "--auto-mount" and "--no-browser"; run at load, kept alive, output to daemon.out.log and
// daemon.err.log in the cache directory. Values are XML-escaped; a value that
// XML cannot carry at all (a control character, bytes that are not UTF-8) is
// refused rather than written into a file that would not parse.
base::Result<std::string> LaunchAgentPlist(const std::string& executable, const std::string& mount_path,
                                           const std::string& cache_dir, int64_t stale_days,
                                           const std::string& listen_addr = "");

// Writes the plist (0644, folders 0755), unloads any agent loaded from it
// (that outcome ignored) and loads it. Fails when the folder or file cannot be
// written, or when the load fails or launchctl cannot be found.
base::Status InstallLaunchAgent(const std::string& executable, const std::string& mount_path,
                                const std::string& cache_dir, int64_t stale_days,
                                const std::string& listen_addr = "");

// Unloads the agent (outcome ignored) and deletes the plist. A missing plist
// is no error; only a failure to delete an existing one is reported.
base::Status UninstallLaunchAgent();

}  // namespace halvora::macos
