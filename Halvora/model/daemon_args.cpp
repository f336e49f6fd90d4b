#include "Halvora/model/daemon_args.h"

namespace halvora::app {

std::vector<std::string> DaemonArguments(const std::string& executable, const AppPaths& paths) {
  return {executable, "--cache", paths.cacheDir, "--stale-days", "30", "--auto-mount", "--no-browser"};
}

}  // namespace halvora::app
