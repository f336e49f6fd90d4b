// Where the docker client is and which engine stands behind it. A launch
// agent's search path rarely holds the per-user installs, so the usual
// folders are tried first.
#include <sys/stat.h>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "devclean/system_root.h"
#include "devtools/docker.h"
#include "devtools/shared.h"

namespace halvora::devtools {

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::function<std::string()> dockerOnDaemonPath = [] {
  // A relative hit would be run from whatever folder the daemon started in.
  auto p = cmdrun::LookPath("docker");
  return p && p->starts_with('/') ? *p : std::string();
};

std::string dockerBinary() {
  // The command table names docker only when told to (a recorded client in
  // a test); then it wins over every folder.
  if (std::string t = cmdrun::ToolPath("docker"); t != "docker") return t;
  for (const auto& folder : toolFolders()) {
    std::string cand = base::JoinPath(folder, "docker");
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return cand;
  }
  return dockerOnDaemonPath ? dockerOnDaemonPath() : std::string();
}

std::string dockerEngine() {
  if (exists(devclean::UnderSystemRoot("/Applications/OrbStack.app"))) return "OrbStack";
  if (exists(devclean::UnderSystemRoot("/Applications/Docker.app"))) return "Docker Desktop";
  if (exists(homePlace(".colima"))) return "Colima";
  return "Docker";
}

}  // namespace halvora::devtools
