// The supervisor a kept-alive job runs under. launchctl itself exits after
// each command, so a program that must be started again when it ends needs
// a process that stays: this one, started detached in the job's own
// session with the job's output files, runs the program, waits for it, and
// starts it again, never sooner than the throttle after its last start.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace halvora::launchctl {

// The hidden sub-command main() hands to Supervise.
inline constexpr char kSuperviseCommand[] = "__supervise";

// How long a stopping program is given between SIGTERM and SIGKILL: long
// enough for the daemon's own clean shutdown.
inline constexpr std::chrono::seconds kStopGrace{20};

// args: the job's name for the log (its plist), the throttle in seconds,
// then the program and its arguments.
// Returns the supervisor's exit status: 0 once told to stop (SIGTERM,
// SIGINT, SIGHUP), after the program has been stopped.
int Supervise(const std::vector<std::string>& args);

}  // namespace halvora::launchctl
