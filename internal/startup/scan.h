// The scan's pieces that a change needs as well.
#pragma once

#include <string>
#include <vector>

#include "startup/startup.h"

namespace halvora::startup {

struct Place {
  std::string folder;
  std::string scope;
};

// The user's LaunchAgents (left out when the home folder is unknown), then
// /Library/LaunchAgents and /Library/LaunchDaemons under the system root.
std::vector<Place> Places();

// The runner and prompt of deps, or the daemon's own.
cmdrun::Runner& RunnerOf(const Deps& deps);
devclean::AdminPrompt& AdminOf(const Deps& deps);

}  // namespace halvora::startup
