// The daemon's command line as the app runs it, the same for the launch
// agent and for a child of the app's own.
#pragma once

#include <string>
#include <vector>

#include "Halvora/model/paths.h"

namespace halvora::app {

// executable, "--cache", cacheDir, "--stale-days", "30", "--auto-mount",
// "--no-browser". There is no "--mount": a flag would beat the mount folder
// the user saved from the dashboard at every restart, and the daemon's
// default folder is the app's mountDir anyway. An app that reaches its
// daemon on another port than the dashboard's (HALVORA_APP_PORT) starts it
// on that port too, with "--listen", "127.0.0.1:<port>" at the end;
// otherwise it would wait on one port for a daemon listening on another.
std::vector<std::string> DaemonArguments(const std::string& executable, const AppPaths& paths);

}  // namespace halvora::app
