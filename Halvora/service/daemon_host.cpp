/*
 * Connects the start sequence's interfaces to the machine. launchctl runs through cmdrun with a
 * time limit. ChildDaemon starts the daemon detached and reaps it on a thread of its own. The
 * DaemonHost constructor finds the bundled daemon before it builds the DaemonService. ChildDaemon
 * keeps the pid and the reaped flag in a Slot that the object and each reaper thread share under
 * its mutex. The condition variable lets TerminateAndWait sleep until the reaper sees the child
 * end.
 */
#include "Halvora/service/daemon_host.h"

#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "cmdrun/runner.h"

namespace halvora::app {

int ToolLaunchctl::Run(const std::vector<std::string>& args) {
  cmdrun::Command c;
  c.argv = {cmdrun::ToolPath("/bin/launchctl")};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  // A bootout may wait for the daemon's own clean shutdown.
  c.timeout = std::chrono::seconds(90);
  auto out = cmdrun::SystemRunner().Run(c);
  // A run that could not start, or that hit the 90-second limit, reports -1 instead of an exit
  // code.
  if (!out || out->timed_out) return -1;
  return out->exit_code;
}

void ChildDaemon::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  cmdrun::Command c;
  c.argv = argv;
  auto pid = cmdrun::StartDetached(c, log_path, log_path);
  // When the child cannot be started, the slot stays as it was, so a fresh object still reports
  // not running.
  if (!pid) return;
  {
    std::lock_guard lock(slot_->mu);
    // A child after one that ended (Try Again): this one is not reaped.
    slot_->pid = *pid;
    slot_->reaped = false;
  }
  // The thread captures the shared Slot, not this, so it stays valid if the ChildDaemon is
  // destroyed first.
  std::thread([slot = slot_, p = *pid] {
    int status = 0;
    // waitpid is retried only when a signal interrupted it; any other outcome marks the child
    // reaped.
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(slot->mu);
    slot->reaped = true;
    slot->ended.notify_all();
  }).detach();
}

void ChildDaemon::Terminate() {
  std::lock_guard lock(slot_->mu);
  // Until reaped, the pid is still ours: it cannot have been reused.
  if (slot_->pid > 0 && !slot_->reaped) ::kill(slot_->pid, SIGTERM);
}

bool ChildDaemon::TerminateAndWait(std::chrono::milliseconds limit) {
  std::unique_lock lock(slot_->mu);
  if (slot_->pid <= 0 || slot_->reaped) return true;
  ::kill(slot_->pid, SIGTERM);
  // The predicate covers spurious wakeups and a reaper that finished between the kill and the
  // wait. The result is true only if the child was reaped within limit.
  return slot_->ended.wait_for(lock, limit, [&] { return slot_->reaped; });
}

bool ChildDaemon::Running() {
  std::lock_guard lock(slot_->mu);
  return slot_->pid > 0 && !slot_->reaped;
}

std::string AppExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating null, so its returned length sizes the string. On failure the
  // result is empty, and BundledDaemon then finds no slash and returns nothing.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> BundledDaemon(const std::string& app_executable) {
  const auto slash = app_executable.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string dir = app_executable.substr(0, slash + 1);
  // The copy in the app's own folder wins over the sibling build folder. Each candidate counts
  // only if this process can execute it.
  for (const std::string& candidate : {dir + "halvora", dir + "../halvora/halvora"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return base::CleanPath(candidate);
  }
  return std::nullopt;
}

DaemonHost::DaemonHost(const AppPaths& paths)
    : prober(paths.statusURL), files(paths), defaults(paths.defaultsFile) {
  ServiceSetup setup;
  setup.paths = paths;
  const std::string exe = AppExecutable();
  setup.bundledDaemon = BundledDaemon(exe);
  setup.translocated = IsTranslocated(exe);
  setup.uid = ::getuid();
  // service receives the other members, which are all constructed before this body runs.
  service = std::make_unique<DaemonService>(setup, launchctl, prober, sleeper, children, files, defaults);
}

}  // namespace halvora::app
