#include "cmdrun/runner.h"

#include "base/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace halvora::cmdrun {

std::string Output::Describe() const {
  if (timed_out) return "signal: killed";
  if (term_signal != 0) {
    const char* name = sigabbrev_np(term_signal);
    if (term_signal == SIGKILL) return "signal: killed";
    if (term_signal == SIGTERM) return "signal: terminated";
    return std::string("signal: ") + (name ? name : std::to_string(term_signal));
  }
  return "exit status " + std::to_string(exit_code);
}

base::Status Output::AsStatus() const {
  if (ok()) return {};
  return base::Fail(Describe(), timed_out ? base::ErrorKind::kTimeout : base::ErrorKind::kOther);
}

namespace {

bool IsExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::string> BuildEnv(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> order;
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  for (const auto& o : overrides) {
    auto eq = o.find('=');
    std::string key = o.substr(0, eq);
    bool replaced = false;
    for (auto& cur : out) {
      if (cur.compare(0, key.size() + 1, key + "=") == 0) {
        cur = o;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(o);
  }
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// A detached child's own session and output files (descriptors opened by
// the parent; -1 for /dev/null).
struct Detach {
  int out = -1, err = -1;
};

// Forks and execs with the child in its own process group (or, detached, its
// own session). Everything the child needs is prepared before fork so the
// child only makes system calls.
base::Result<Spawned> Spawn(const Command& cmd, bool pipes, const Detach* detach = nullptr) {
  if (cmd.argv.empty()) return base::Fail("exec: no command", base::ErrorKind::kInvalid);
  auto path = LookPath(cmd.argv[0]);
  if (!path) return base::Fail(path.error());
  std::vector<std::string> argv = cmd.argv;
  std::vector<std::string> envv = BuildEnv(cmd.env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(envv);

  int inp[2] = {-1, -1}, outp[2] = {-1, -1}, errp[2] = {-1, -1}, execp[2];
  auto close_all = [&] {
    for (int fd : {inp[0], inp[1], outp[0], outp[1], errp[0], errp[1]})
      if (fd >= 0) ::close(fd);
  };
  if (pipes && (::pipe2(inp, O_CLOEXEC) || ::pipe2(outp, O_CLOEXEC) || ::pipe2(errp, O_CLOEXEC))) {
    int e = errno;
    close_all();
    return base::FailErrno("pipe", e);
  }
  if (::pipe2(execp, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return base::FailErrno("pipe", e);
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  const char* file = path->c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    ::close(execp[0]);
    ::close(execp[1]);
    if (devnull >= 0) ::close(devnull);
    return base::FailErrno("fork", e);
  }
  if (pid == 0) {
    if (detach) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (pipes) {
      ::dup2(inp[0], 0);
      ::dup2(outp[1], 1);
      ::dup2(errp[1], 2);
    } else if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(detach && detach->out >= 0 ? detach->out : devnull, 1);
      ::dup2(detach && detach->err >= 0 ? detach->err : devnull, 2);
    }
    // Descriptors inherited from whoever started the daemon are not ours to pass on.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (dir && ::chdir(dir) != 0) {
      int e = errno;
      (void)!::write(execp[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(file, cargv.data(), cenv.data());
    int e = errno;
    (void)!::write(execp[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(execp[1]);
  if (devnull >= 0) ::close(devnull);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(execp[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(execp[0]);
  Spawned s;
  s.pid = pid;
  if (pipes) {
    ::close(inp[0]);
    ::close(outp[1]);
    ::close(errp[1]);
    s.in = inp[1];
    s.out = outp[0];
    s.err = errp[0];
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    ::waitpid(pid, &st, 0);
    if (pipes) {
      ::close(s.in);
      ::close(s.out);
      ::close(s.err);
    }
    return base::FailErrno(cmd.dir.empty() || child_errno == ENOENT ? "exec: " + cmd.argv[0]
                                                                    : "chdir " + cmd.dir,
                           child_errno);
  }
  return s;
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return base::Fail(base::Error("exec: \"" + name + "\": " + std::strerror(errno ? errno : ENOENT),
                                  base::ErrorKind::kNotFound, ENOENT));
  }
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string d = path.substr(i, j - i);
    if (d.empty()) d = ".";
    std::string cand = d + "/" + name;
    if (IsExecutable(cand)) return cand;
    i = j + 1;
  }
  return base::Fail(base::Error("exec: \"" + name + "\": executable file not found in $PATH",
                                base::ErrorKind::kNotFound, ENOENT));
}

base::Result<Output> SystemRunner::Run(const Command& cmd, std::stop_token stop) {
  auto sp = Spawn(cmd, true);
  if (!sp) return base::Fail(sp.error());
  Output res;
  size_t in_off = 0;
  if (cmd.input.empty()) {
    ::close(sp->in);
    sp->in = -1;
  } else {
    ::fcntl(sp->in, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + cmd.timeout;
  bool killed = false;
  auto kill_group = [&] {
    if (!killed) {
      ::kill(-sp->pid, SIGKILL);
      ::kill(sp->pid, SIGKILL);
      killed = true;
    }
  };
  char buf[65536];
  while (sp->out >= 0 || sp->err >= 0) {
    pollfd fds[3];
    int nf = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (sp->out >= 0) { idx_out = nf; fds[nf++] = {sp->out, POLLIN, 0}; }
    if (sp->err >= 0) { idx_err = nf; fds[nf++] = {sp->err, POLLIN, 0}; }
    if (sp->in >= 0) { idx_in = nf; fds[nf++] = {sp->in, POLLOUT, 0}; }
    int wait_ms = 100;
    if (cmd.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 && !killed) {
        res.timed_out = true;
        kill_group();
      }
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
    }
    if (stop.stop_requested() && !killed) kill_group();
    int r = ::poll(fds, nf, killed ? 100 : wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(idx_out, sp->out, res.out);
    drain(idx_err, sp->err, res.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(sp->in, cmd.input.data() + in_off, cmd.input.size() - in_off);
      if (n > 0) in_off += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) in_off = cmd.input.size();
      if (in_off >= cmd.input.size()) {
        ::close(sp->in);
        sp->in = -1;
      }
    }
  }
  if (sp->in >= 0) ::close(sp->in);
  int status = 0;
  while (::waitpid(sp->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever the child left running in its group goes with it.
  if (killed) ::kill(-sp->pid, SIGKILL);
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.term_signal = WTERMSIG(status);
  }
  return res;
}

base::Status SystemRunner::Start(const Command& cmd) {
  auto sp = Spawn(cmd, false);
  if (!sp) return base::Fail(sp.error());
  pid_t pid = sp->pid;
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

base::Result<pid_t> StartDetached(const Command& cmd, const std::string& out_path, const std::string& err_path) {
  auto open_log = [](const std::string& p) {
    if (p.empty()) return -1;
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  };
  Detach d{open_log(out_path), open_log(err_path)};
  auto sp = Spawn(cmd, false, &d);
  for (int fd : {d.out, d.err})
    if (fd >= 0) ::close(fd);
  if (!sp) return base::Fail(sp.error());
  return sp->pid;
}

std::shared_ptr<Runner> DefaultRunner() {
  static std::shared_ptr<Runner> r = std::make_shared<SystemRunner>();
  return r;
}

base::Result<std::string> SiblingProgram(const std::string& name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n > 0) {
    std::string self(buf, static_cast<size_t>(n));
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    // Installed side by side, or each in its own folder of the build tree.
    for (const std::string& candidate : {dir + name, dir + "../" + name + "/" + name}) {
      if (IsExecutable(candidate)) return base::CleanPath(candidate);
    }
  }
  return LookPath(name);
}

namespace {
std::mutex g_tools_mu;
std::map<std::string, std::string>& Tools() {
  static std::map<std::string, std::string> t;
  return t;
}
}  // namespace

// Tools this machine lacks, and the program of ours that stands in for each.
const std::map<std::string, std::string>& StandIns() {
  static const std::map<std::string, std::string> m = {
      {"/bin/launchctl", "halvora-launchctl"},
      {"launchctl", "halvora-launchctl"},
  };
  return m;
}

std::string ToolPath(const std::string& name) {
  {
    std::lock_guard lock(g_tools_mu);
    auto it = Tools().find(name);
    if (it != Tools().end()) return it->second;
  }
  auto standin = StandIns().find(name);
  if (standin == StandIns().end()) return name;
  // The machine's own tool wins wherever it exists.
  const bool present = name.find('/') != std::string::npos ? IsExecutable(name) : LookPath(name).has_value();
  if (present) return name;
  if (auto p = SiblingProgram(standin->second)) return *p;
  return name;
}
void SetToolPath(const std::string& name, const std::string& path) {
  std::lock_guard lock(g_tools_mu);
  Tools()[name] = path;
}
void ResetToolPaths() {
  std::lock_guard lock(g_tools_mu);
  Tools().clear();
}

base::Result<Output> FakeRunner::Run(const Command& cmd, std::stop_token) {
  Handler h;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    h = handler_;
  }
  if (h) return h(cmd);
  Output o;
  o.exit_code = 0;
  return o;
}

base::Status FakeRunner::Start(const Command& cmd) {
  auto r = Run(cmd);
  if (!r) return base::Fail(r.error());
  return {};
}

std::vector<Command> FakeRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeRunner::set_handler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

}  // namespace halvora::cmdrun
