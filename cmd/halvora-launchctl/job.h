// Running a job's program: its definition from the property list, starting
// it detached, telling whether it still runs, and stopping it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "state.h"

namespace halvora::launchctl {

// The job defined by a property list: Label, ProgramArguments (or Program),
// RunAtLoad, KeepAlive and the two output paths. Fails when the file does
// not parse or has no label or program.
base::Result<std::pair<std::string, Job>> ReadJob(const std::string& plist_path);

// The start time of a live process in clock ticks since boot, from /proc;
// 0 when there is no such process or it has already exited.
uint64_t ProcessStartTicks(pid_t pid);

// Whether the process started for the job (its program, or the supervisor
// of a kept-alive one) still runs.
bool JobRunning(const Job& job);

// The job's program when it is alive and is the very process that was
// started for it (or the current child of its supervisor); 0 otherwise.
// Never a made-up or reused pid.
pid_t LivePid(const Job& job);

// Starts the program in its own session with its output appended to the
// job's files and records its pid and start time in job. A kept-alive job
// starts its supervisor instead, which runs the program. The program finds
// its job's label in XPC_SERVICE_NAME, as under the platform's own service
// manager.
base::Status StartJob(const std::string& label, Job& job);

// Ends the job's process (its whole process group): SIGTERM, then SIGKILL
// when it has not exited after grace (a supervised job: the supervisor's
// own grace more). A job with no live process is left alone. Clears the
// job's pid.
void StopJob(Job& job, std::chrono::milliseconds grace = std::chrono::seconds(20));

}  // namespace halvora::launchctl
