// How the settings saved from the dashboard are laid over the built-in
// defaults and the command-line flags at start.
#pragma once

#include <string>

#include "config/config.h"

namespace halvora::cmd {

// Field by field: saved numbers only when above 0, saved texts and lists
// only when not empty, the saved mount path only when the "mount" flag was
// not given, a saved auto-mount only to turn it on, the three switches as
// saved (missing counts as false). The cache directory, the listen address,
// the debounce and the two intervals are never taken from the saved record.
void ApplySavedSettings(config::Config& cfg, const config::Config& saved, bool mountFlagGiven);

// The provider mode to run with. A sign-in found at start turns the default
// "simulated", which nobody chose, into "gdrive"; a sandbox the user picked
// with the provider switch (chosen, the kProviderChosenKey value) stays.
std::string StartupProviderMode(const std::string& mode, bool signedIn, const std::string& chosen);

}  // namespace halvora::cmd
