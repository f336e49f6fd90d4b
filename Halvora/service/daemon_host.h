// The machine side of the daemon's start sequence: launchctl through the
// tool table (our stand-in where the machine has none), the daemon as the
// app's child, real sleeps, and where the daemon beside the app is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Halvora/client/daemon_client.h"
#include "Halvora/model/daemon_service.h"

namespace halvora::app {

class ToolLaunchctl : public Launchctl {
 public:
  int Run(const std::vector<std::string>& args) override;
};

class ThreadSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// The daemon as the app's own child: its own session, its output appended
// to the log, reaped by a thread of ours. Quitting the app ends it.
class ChildDaemon : public ChildRunner {
 public:
  void Start(const std::vector<std::string>& argv, const std::string& log_path) override;
  // SIGTERM to the child while it runs; a child that never started, or has
  // already ended, is left alone.
  void Terminate();
  // SIGTERM, then waits up to limit for the child to end. It is never
  // killed: a daemon cut short leaves its drive mounted. false when it is
  // still running after limit.
  bool TerminateAndWait(std::chrono::milliseconds limit);
  bool Running() override;

 private:
  // Shared with the reaper thread, which may outlive this object at exit.
  struct Slot {
    std::mutex mu;
    std::condition_variable ended;
    pid_t pid = 0;
    bool reaped = false;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// How long quitting waits for the app's own daemon: its HTTP shutdown
// (5 s) and the drive's unmount, with room for a loaded machine.
inline constexpr std::chrono::seconds kChildStopWait{60};

// This program's own path (its "bundle").
std::string AppExecutable();

// The daemon executable beside the app: "halvora" in the app's folder, or
// in the build tree's daemon folder next to the app's. Nothing when absent.
std::optional<std::string> BundledDaemon(const std::string& app_executable);

// Everything the start sequence needs, wired to the machine.
struct DaemonHost {
  explicit DaemonHost(const AppPaths& paths);
  ToolLaunchctl launchctl;
  HttpHealthProber prober;
  ThreadSleeper sleeper;
  ChildDaemon children;
  DiskAgentFiles files;
  UserDefaults defaults;
  std::unique_ptr<DaemonService> service;
};

}  // namespace halvora::app
