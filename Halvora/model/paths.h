// Where the app finds the daemon and its files. Fixed once at start from the
// user's home folder; every other part of the app reads them and none
// changes them.
#pragma once

#include <string>

namespace halvora::app {

inline constexpr int kDashboardPort = 8787;
inline constexpr char kAgentLabel[] = "com.halvora.daemon";

struct AppPaths {
  std::string home;
  std::string cacheDir;    // home + ".halvora"
  std::string mountDir;    // home + "Halvora"
  std::string agentPlist;  // home + "Library/LaunchAgents/com.halvora.daemon.plist"
  std::string outLog;      // cacheDir + "daemon.out.log"
  std::string errLog;      // cacheDir + "daemon.err.log"
  std::string defaultsFile;  // the app's own preferences (see user_defaults.h)
  int port = kDashboardPort;
  std::string serverURL;  // "http://127.0.0.1:8787/"
  std::string statusURL;  // serverURL + "api/status"

  // port: the daemon's dashboard port, 8787 but for a daemon started
  // elsewhere on purpose (HALVORA_APP_PORT, see the README).
  static AppPaths ForHome(const std::string& home, int port = kDashboardPort);
};

}  // namespace halvora::app
