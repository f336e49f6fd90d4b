// Jobs as processes. A job outlives the launchctl run that started it, so
// its identity is its pid together with its start time, and stopping it
// goes through a pidfd: once opened and checked, no signal can reach a
// process that merely inherited the number.
#include "job.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "plist/reader.h"
#include "supervise.h"

namespace halvora::launchctl {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The process behind an open pidfd is signalled through its group: a job
// runs in a session of its own, so its group id is its pid, and the open
// pidfd keeps that pid from being reused while we act.
bool WaitExit(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

base::Result<std::pair<std::string, Job>> ReadJob(const std::string& plist_path) {
  auto doc = plist::ReadFile(plist_path);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(plist_path + ": not a dictionary", base::ErrorKind::kInvalid);
  std::string label = plist::StringAt(*doc, "Label");
  if (label.empty()) return base::Fail(plist_path + ": no Label", base::ErrorKind::kInvalid);
  Job job;
  job.plist = plist_path;
  if (auto it = doc->find("ProgramArguments"); it != doc->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_string()) return base::Fail(plist_path + ": ProgramArguments holds a non-text value");
      job.args.push_back(a.get<std::string>());
    }
  }
  // Program, when given, is what runs; the arguments keep their argv[0].
  if (std::string program = plist::StringAt(*doc, "Program"); !program.empty()) {
    if (job.args.empty()) {
      job.args.push_back(program);
    } else {
      job.args.insert(job.args.begin(), program);
      job.args.erase(job.args.begin() + 1);
    }
  }
  if (job.args.empty() || job.args[0].empty())
    return base::Fail(plist_path + ": no program", base::ErrorKind::kInvalid);
  job.stdout_path = plist::StringAt(*doc, "StandardOutPath");
  job.stderr_path = plist::StringAt(*doc, "StandardErrorPath");
  // A value of the wrong type counts as absent.
  const auto run = doc->find("RunAtLoad");
  job.run_at_load = run != doc->end() && run->is_boolean() && run->get<bool>();
  const auto keep = doc->find("KeepAlive");
  job.keep_alive = keep != doc->end() && ((keep->is_boolean() && keep->get<bool>()) || keep->is_object());
  if (auto t = doc->find("ThrottleInterval"); t != doc->end() && t->is_number() && t->get<double>() >= 0 &&
                                              t->get<double>() <= 86400) {
    job.throttle = static_cast<int>(t->get<double>());
  }
  return std::pair{std::move(label), std::move(job)};
}

uint64_t ProcessStartTicks(pid_t pid) {
  if (pid <= 0) return 0;
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  // The command name may hold spaces and parentheses; the fields start
  // after the last ')'. Then: state (3), ..., starttime (22).
  size_t close = text->rfind(')');
  if (close == std::string::npos) return 0;
  std::string rest = text->substr(close + 1);
  size_t pos = 0;
  for (int field = 3; field <= 22; ++field) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    std::string tok = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (field == 3 && (tok == "Z" || tok == "X" || tok == "x")) return 0;
    if (field == 22) return std::strtoull(tok.c_str(), nullptr, 10);
    if (end == std::string::npos) return 0;
    pos = end;
  }
  return 0;
}

namespace {

// The parent pid from /proc/<pid>/stat (field 4); 0 when unreadable.
pid_t ParentOf(pid_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 >= text->size()) return 0;
  // ") S 1234 ..."
  return static_cast<pid_t>(std::strtol(text->c_str() + close + 4, nullptr, 10));
}

// The supervisor runs one program at a time: its one child.
pid_t ChildOf(pid_t parent) {
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (ParentOf(static_cast<pid_t>(pid)) == parent && ProcessStartTicks(static_cast<pid_t>(pid)) != 0) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool JobRunning(const Job& job) {
  return job.pid > 0 && job.start_ticks != 0 && ProcessStartTicks(job.pid) == job.start_ticks;
}

pid_t LivePid(const Job& job) {
  if (!JobRunning(job)) return 0;
  // A supervised program between two starts has no pid to show.
  return job.supervised ? ChildOf(job.pid) : job.pid;
}

base::Status StartJob(const std::string& label, Job& job) {
  cmdrun::Command c;
  c.env = {"XPC_SERVICE_NAME=" + label};
  job.supervised = false;
  if (job.keep_alive) {
    const std::string self = SelfExe();
    if (self.empty()) return base::Fail("cannot find this program to supervise " + job.args[0]);
    c.argv = {self, kSuperviseCommand, job.plist, std::to_string(job.throttle)};
    c.argv.insert(c.argv.end(), job.args.begin(), job.args.end());
    job.supervised = true;
  } else {
    c.argv = job.args;
  }
  auto pid = cmdrun::StartDetached(c, job.stdout_path, job.stderr_path);
  if (!pid) {
    job.pid = 0;
    job.start_ticks = 0;
    return base::Fail(pid.error());
  }
  job.pid = *pid;
  job.start_ticks = ProcessStartTicks(*pid);
  // A program that exited at once has no start time left to read; it is
  // recorded as not running rather than under a number that may be reused.
  if (job.start_ticks == 0) job.pid = 0;
  return {};
}

void StopJob(Job& job, std::chrono::milliseconds grace) {
  const pid_t pid = job.pid;
  const uint64_t ticks = job.start_ticks;
  const bool job_supervised = job.supervised;
  job.pid = 0;
  job.start_ticks = 0;
  if (pid <= 0 || ticks == 0) return;
  int fd = PidfdOpen(pid);
  if (fd < 0) return;
  if (ProcessStartTicks(pid) != ticks) {
    ::close(fd);
    return;
  }
  if (job_supervised) {
    // The supervisor stops its program itself (SIGTERM, then SIGKILL after
    // its own grace); one signal only, as a second SIGTERM may cut a clean
    // shutdown short.
    ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
    grace += kStopGrace;
  } else {
    ::kill(-pid, SIGTERM);
    ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
  }
  if (!WaitExit(fd, grace)) {
    ::kill(-pid, SIGKILL);
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    WaitExit(fd, std::chrono::seconds(5));
  }
  ::close(fd);
}

}  // namespace halvora::launchctl
