/*
 * Builds the daemon's argv from the fixed flags and the cache folder, adding a --listen address
 * only when the app's port differs from kDashboardPort.
 */
#include "Halvora/model/daemon_args.h"

namespace halvora::app {

std::vector<std::string> DaemonArguments(const std::string& executable, const AppPaths& paths) {
  std::vector<std::string> argv = {executable, "--cache",      paths.cacheDir, "--stale-days",
                                   "30",       "--auto-mount", "--no-browser"};
  if (paths.port != kDashboardPort) {
    argv.push_back("--listen");
    argv.push_back("127.0.0.1:" + std::to_string(paths.port));
  }
  return argv;
}

}  // namespace halvora::app
