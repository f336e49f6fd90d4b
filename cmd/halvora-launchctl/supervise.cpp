// One loop on blocked signals: the program's exit (SIGCHLD) and the
// request to stop arrive through sigtimedwait, so there is no handler, no
// race between a check and a wait, and the throttle's wait is interrupted
// at once by a stop.
#include "supervise.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace halvora::launchctl {
namespace {

using Clock = std::chrono::steady_clock;

sigset_t WatchedSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&s, sig);
  return s;
}

// The next watched signal before deadline; 0 when the deadline passed.
int WaitSignal(const sigset_t& set, Clock::time_point deadline) {
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
  }
}

pid_t StartProgram(const std::vector<std::string>& argv, const sigset_t& blocked) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    ::execvp(cargv[0], cargv.data());
    std::string msg = std::string("halvora-launchctl: ") + argv[0] + ": " + std::strerror(errno) + "\n";
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(127);
  }
  return pid;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Reaps pid if it has ended; true then, with its status.
bool Reaped(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

void StopProgram(pid_t pid, const sigset_t& set) {
  int status = 0;
  if (Reaped(pid, status)) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  while (!Reaped(pid, status)) {
    if (WaitSignal(set, deadline) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
  }
}

}  // namespace

int Supervise(const std::vector<std::string>& args) {
  if (args.size() < 3) return 64;
  const std::string& name = args[0];
  const auto throttle = std::chrono::seconds(std::max(0, std::atoi(args[1].c_str())));
  const std::vector<std::string> argv(args.begin() + 2, args.end());
  const sigset_t set = WatchedSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);

  for (;;) {
    const auto started = Clock::now();
    const pid_t pid = StartProgram(argv, set);
    int status = 0;
    bool ended = pid < 0;
    while (!ended) {
      int sig = WaitSignal(set, Clock::time_point::max());
      if (sig == SIGCHLD) {
        ended = Reaped(pid, status);
      } else if (sig != 0) {
        StopProgram(pid, set);
        return 0;
      }
    }
    // A program that keeps ending (a second daemon that finds the first one
    // running exits 0 at once) is started again only once per throttle.
    const auto next = started + throttle;
    while (Clock::now() < next) {
      int sig = WaitSignal(set, next);
      if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) return 0;
    }
    base::Logf("halvora-launchctl: %s ended (%s); starting it again", name.c_str(),
               pid < 0 ? "could not fork" : Describe(status).c_str());
  }
}

}  // namespace halvora::launchctl
