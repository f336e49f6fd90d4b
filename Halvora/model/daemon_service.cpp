/*
 * Keeps the launch agent in line with the daemon beside the app and starts the daemon, all through
 * the injected interfaces. EnsureAgent gathers AgentFacts, PlanAgent decides from them alone, and
 * EnsureAgent then rewrites and bootstraps or kickstarts. Start probes, calls EnsureAgent, then
 * loops half-second turns that kick the agent at turn 6 and fall back to a child at turn 40. It
 * ends on a 200, on a child of this call that has exited, or after the last turn.
 */
#include "Halvora/model/daemon_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Halvora/model/agent_plist.h"
#include "Halvora/model/daemon_args.h"
#include "base/files.h"

namespace halvora::app {
namespace {

using namespace std::chrono_literals;

constexpr int kWaitForOldAgentPolls = 40;
constexpr auto kOldAgentPoll = 250ms;
constexpr int kBootstrapTries = 8;
constexpr auto kBootstrapPause = 500ms;
// 80 turns of 500 ms make about 40 s; the kick falls at 3 s and the child at 20 s.
constexpr int kTurns = 80;
constexpr int kKickTurn = 6;
constexpr int kChildTurn = 40;
constexpr auto kTurnPause = 500ms;

std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> DiskAgentFiles::AgentBinary() { return app::AgentBinary(paths_.agentPlist); }

void DiskAgentFiles::WriteAgent(const std::string& executable) {
  (void)base::MakeDirs(paths_.cacheDir, 0700);
  (void)base::MakeDirs(Dir(paths_.agentPlist), 0755);
  auto xml = AgentPlistXml(executable, paths_);
  if (!xml) return;
  (void)base::WriteFileAtomic(paths_.agentPlist, *xml, 0644);
}

bool DiskAgentFiles::IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

double DiskAgentFiles::ModificationTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

AgentAction PlanAgent(const AgentFacts& f) {
  if (!f.bundledDaemon || f.translocated) return AgentAction::kNothing;
  const std::string& mine = *f.bundledDaemon;
  if (!f.agentBinary || !f.agentBinaryExecutable ||
      (*f.agentBinary != mine && f.agentBinary->find(".app/") != std::string::npos)) {
    return AgentAction::kRewrite;
  }
  if (*f.agentBinary != mine) return AgentAction::kLeaveAlone;
  // Same binary: a saved 0 against a real time restarts once, after which the stored time matches
  // and nothing happens.
  return f.daemonMTime != f.savedMTime ? AgentAction::kRestart : AgentAction::kNothing;
}

bool IsTranslocated(const std::string& app_path) { return app_path.find("/AppTranslocation/") != std::string::npos; }

std::string DaemonService::DomainTarget() const { return "gui/" + std::to_string(setup_.uid); }
std::string DaemonService::ServiceTarget() const { return DomainTarget() + "/" + kAgentLabel; }

bool DaemonService::AgentLoaded() { return launchctl_.Run({"print", ServiceTarget()}) == 0; }

void DaemonService::BootstrapWhenReady() {
  for (int i = 0; i < kWaitForOldAgentPolls; ++i) {
    // Waits at most 40 polls of 250 ms, about 10 s, for a booted-out agent to unload.
    if (!AgentLoaded()) break;
    sleeper_.Sleep(kOldAgentPoll);
  }
  for (int i = 0; i < kBootstrapTries; ++i) {
    if (launchctl_.Run({"bootstrap", DomainTarget(), setup_.paths.agentPlist}) == 0) return;
    if (AgentLoaded()) return;
    if (i + 1 < kBootstrapTries) sleeper_.Sleep(kBootstrapPause);
  }
}

void DaemonService::EnsureAgent() {
  AgentFacts f;
  f.bundledDaemon = setup_.bundledDaemon;
  f.translocated = setup_.translocated;
  if (!f.bundledDaemon || f.translocated) return;
  f.agentBinary = files_.AgentBinary();
  f.agentBinaryExecutable = f.agentBinary && files_.IsExecutableFile(*f.agentBinary);
  // Times are read only for the same binary; otherwise both stay 0 and PlanAgent never reaches the
  // comparison.
  if (f.agentBinary && *f.agentBinary == *f.bundledDaemon) {
    f.daemonMTime = files_.ModificationTime(*f.bundledDaemon);
    f.savedMTime = defaults_.Double("daemonMTime").value_or(0);
  }
  switch (PlanAgent(f)) {
    case AgentAction::kRewrite:
      files_.WriteAgent(*f.bundledDaemon);
      (void)launchctl_.Run({"bootout", ServiceTarget()});
      BootstrapWhenReady();
      break;
    // The time is stored before the kickstart, so the next EnsureAgent finds the two times equal.
    case AgentAction::kRestart:
      (void)defaults_.Set("daemonMTime", f.daemonMTime);
      (void)launchctl_.Run({"kickstart", "-k", ServiceTarget()});
      break;
    case AgentAction::kNothing:
    case AgentAction::kLeaveAlone:
      break;
  }
}

void DaemonService::RunAsChild() {
  if (!setup_.bundledDaemon) return;
  // A child that has exited does not block a new one; child_started_ alone only marks that a child
  // was tried.
  if (child_started_.load() && children_.Running()) return;
  child_started_.store(true);
  ++child_runs_;
  auto argv = DaemonArguments(*setup_.bundledDaemon, setup_.paths);
  (void)base::MakeDirs(setup_.paths.cacheDir, 0700);
  children_.Start(argv, setup_.paths.errLog);
}

bool DaemonService::Start() {
  if (prober_.IsUp()) return true;
  EnsureAgent();
  // A turn is half a second. One that took longer, most often a probe that
  // a daemon holding the connection let run to its time-out, counts as all
  // the turns its time covered: the agent is still kicked and the child
  // still started at their times, and a daemon that never answers is given
  // up on after about 40 s rather than after 80 full time-outs.
  const auto begin = sleeper_.Now();
  bool kicked = false, child_tried = false;
  const int runs_before = child_runs_.load();
  for (int turn = 0; turn < kTurns;) {
    if (prober_.IsUp()) return true;
    // A child started during this call that has already ended will not answer later, so one last
    // probe decides.
    if (child_runs_.load() > runs_before && !children_.Running()) return prober_.IsUp();
    if (!kicked && turn >= kKickTurn) {
      kicked = true;
      if (setup_.translocated) {
        RunAsChild();
      } else {
        if (!AgentLoaded()) BootstrapWhenReady();
        (void)launchctl_.Run({"kickstart", ServiceTarget()});
      }
    }
    if (!child_tried && turn >= kChildTurn) {
      child_tried = true;
      if (setup_.translocated || !AgentLoaded()) RunAsChild();
    }
    sleeper_.Sleep(kTurnPause);
    const auto elapsed = static_cast<int>((sleeper_.Now() - begin) / kTurnPause);
    // Turns follow elapsed time: a 6 s probe plus the pause makes 13 turns, so turn jumps from 1
    // to 13 and the kick runs on the next pass.
    turn = std::max(turn + 1, elapsed);
  }
  return prober_.IsUp();
}

}  // namespace halvora::app
