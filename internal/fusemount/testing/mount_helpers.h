// Helpers for the tests that mount for real through halvora-mount: finding
// the mount program that serves a path, and waiting for what a mount
// changes in the background.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

namespace halvora::fusemount::testing {

// Polls pred until it holds or limit passes; pred's last answer.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The pid of the halvora-mount process serving path (the path is its last
// argument), or 0. With more than one, the last listed, which is the newest
// unless pids have wrapped.
inline pid_t ServingPid(const std::string& path) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    auto cmdline = base::ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    if (!cmdline || cmdline->empty()) continue;
    std::vector<std::string> argv;
    size_t start = 0;
    for (size_t i = 0; i < cmdline->size(); ++i) {
      if ((*cmdline)[i] == 0) {
        argv.push_back(cmdline->substr(start, i - start));
        start = i + 1;
      }
    }
    if (argv.size() < 2 || !argv[0].ends_with("halvora-mount") || argv.back() != path) continue;
    // A zombie has not finished exiting in any sense that matters here.
    auto stat = base::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    if (stat && stat->find(") Z") != std::string::npos) continue;
    found = pid;
  }
  ::closedir(d);
  return found;
}

}  // namespace halvora::fusemount::testing
