#include "Halvora/model/paths.h"

#include "base/files.h"

namespace halvora::app {

AppPaths AppPaths::ForHome(const std::string& home, int port) {
  AppPaths p;
  p.home = home;
  p.cacheDir = base::JoinPath(home, ".halvora");
  p.mountDir = base::JoinPath(home, "Halvora");
  p.agentPlist = base::JoinPath(home, std::string("Library/LaunchAgents/") + kAgentLabel + ".plist");
  p.outLog = base::JoinPath(p.cacheDir, "daemon.out.log");
  p.errLog = base::JoinPath(p.cacheDir, "daemon.err.log");
  p.defaultsFile = base::JoinPath(home, ".config/halvora/defaults.json");
  p.port = port;
  p.serverURL = "http://127.0.0.1:" + std::to_string(port) + "/";
  p.statusURL = p.serverURL + "api/status";
  return p;
}

}  // namespace halvora::app
