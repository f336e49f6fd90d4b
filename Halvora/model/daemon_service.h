// Keeping the daemon running for the user: the launch agent that points the
// service manager at the daemon beside the app, the launchctl commands that
// load and restart it, and the start sequence that probes the daemon's
// health and falls back to running it as the app's own child.
//
// Everything that touches the machine comes in through the small interfaces
// below, so the sequence runs against counting fakes in tests and against
// launchctl, HTTP and real processes in the app (Halvora/service). Start and
// everything it calls block (launchctl, sleeps): never on the UI thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Halvora/model/paths.h"
#include "Halvora/model/user_defaults.h"

namespace halvora::app {

class Launchctl {
 public:
  virtual ~Launchctl() = default;
  // Runs launchctl with args, output discarded; its exit status, or -1 when
  // it could not be started.
  virtual int Run(const std::vector<std::string>& args) = 0;
};

class HealthProber {
 public:
  virtual ~HealthProber() = default;
  // One probe of the daemon's status address: true only on HTTP 200.
  virtual bool IsUp() = 0;
};

// Sleeps, and the clock the start sequence measures its turns by.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
  virtual std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
};

class ChildRunner {
 public:
  virtual ~ChildRunner() = default;
  // Starts argv with standard output and error appended to log_path.
  // Failures are the runner's own to swallow.
  virtual void Start(const std::vector<std::string>& argv, const std::string& log_path) = 0;
  // Whether the child started last still runs.
  virtual bool Running() = 0;
};

// The agent's property list and the daemon executable on disk.
class AgentFiles {
 public:
  virtual ~AgentFiles() = default;
  virtual std::optional<std::string> AgentBinary() = 0;
  // Writes the agent for executable; failures ignored.
  virtual void WriteAgent(const std::string& executable) = 0;
  virtual bool IsExecutableFile(const std::string& path) = 0;
  // Modification time in seconds since 1970; 0 when it cannot be read.
  virtual double ModificationTime(const std::string& path) = 0;
};

// AgentFiles on the real file system at paths.
class DiskAgentFiles : public AgentFiles {
 public:
  explicit DiskAgentFiles(AppPaths paths) : paths_(std::move(paths)) {}
  std::optional<std::string> AgentBinary() override;
  void WriteAgent(const std::string& executable) override;
  bool IsExecutableFile(const std::string& path) override;
  double ModificationTime(const std::string& path) override;

 private:
  AppPaths paths_;
};

// What ensureAgent decides, given what it found.
struct AgentFacts {
  std::optional<std::string> bundledDaemon;  // the daemon beside the app
  bool translocated = false;
  std::optional<std::string> agentBinary;  // ProgramArguments[0] of the installed agent
  bool agentBinaryExecutable = false;
  double daemonMTime = 0;  // of bundledDaemon
  double savedMTime = 0;   // the "daemonMTime" default, 0 when absent
};

enum class AgentAction {
  kNothing,    // translocated, no daemon, or already up to date
  kRewrite,    // write the agent for this copy, boot the old one out, bootstrap
  kLeaveAlone, // the agent runs a daemon outside any app (it installed itself)
  kRestart,    // same executable, updated since: save its time, kickstart -k
};

AgentAction PlanAgent(const AgentFacts& f);

// Whether the app runs from a temporary copy the system made of it.
bool IsTranslocated(const std::string& app_path);

struct ServiceSetup {
  AppPaths paths;
  std::optional<std::string> bundledDaemon;
  bool translocated = false;
  uid_t uid = 0;
};

class DaemonService {
 public:
  DaemonService(ServiceSetup setup, Launchctl& launchctl, HealthProber& prober, Sleeper& sleeper,
                ChildRunner& children, AgentFiles& files, UserDefaults& defaults)
      : setup_(std::move(setup)),
        launchctl_(launchctl),
        prober_(prober),
        sleeper_(sleeper),
        children_(children),
        files_(files),
        defaults_(defaults) {}

  // The start sequence: true as soon as a probe answers, else the last
  // probe's result after about 40 s of turns, however long each probe
  // waited for its answer, or as soon as the child it started has ended:
  // a daemon that refused to run will not answer later.
  bool Start();

  void EnsureAgent();
  void BootstrapWhenReady();
  bool AgentLoaded();
  // One child at a time: none while the last one still runs (or hangs),
  // a new one once it has ended, so Try Again after fixing what stopped
  // it starts the daemon again with the same command line.
  void RunAsChild();
  bool ChildStarted() const { return child_started_.load(); }

  std::string DomainTarget() const;
  std::string ServiceTarget() const;

 private:
  ServiceSetup setup_;
  Launchctl& launchctl_;
  HealthProber& prober_;
  Sleeper& sleeper_;
  ChildRunner& children_;
  AgentFiles& files_;
  UserDefaults& defaults_;
  std::atomic<bool> child_started_{false};
  std::atomic<int> child_runs_{0};
};

}  // namespace halvora::app
