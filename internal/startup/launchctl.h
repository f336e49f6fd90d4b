// Running launchctl: reads under the caller's context, changes with their own
// 20-second limit and their combined output as the error.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmdrun/runner.h"

namespace halvora::startup {

// "gui/" followed by the user's numeric id: the user's own domain.
std::string gui();

// launchctl's path in the tool table.
std::string LaunchctlPath();

// Standard output of a read; "" when the run fails.
std::string LaunchctlRead(const base::Context& ctx, cmdrun::Runner& runner, std::vector<std::string> args);

// A change; on failure the error text is the combined output, trimmed.
base::Status LaunchctlChange(const base::Context& ctx, cmdrun::Runner& runner, std::vector<std::string> args);

}  // namespace halvora::startup
