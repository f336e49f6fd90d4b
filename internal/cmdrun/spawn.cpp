// Fork and exec with everything the child needs prepared before the fork,
// so the child only makes system calls; and the watch loop that reads the
// child's pipes until it ends, however its descendants behave.
#include "cmdrun/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "base/descriptor_limit.h"
#include "cmdrun/process_tree.h"

extern char** environ;

namespace halvora::cmdrun::detail {
namespace {

std::vector<std::string> BuildEnv(const std::vector<std::string>& overrides) {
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

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Children of Spawn's not yet reaped, counted: a pid is reused only after
// its reaping, so a new child may share it before the waiter forgets the
// old one.
std::mutex g_spawned_mu;
std::multiset<pid_t> g_spawned;

// The steps a child can fail at before it runs the program.
constexpr int kStepExec = 0, kStepChdir = 1, kStepIdentity = 2, kStepOwner = 3;

}  // namespace

pid_t WaitSpawned(pid_t pid, int* status, int options) {
  pid_t r = ::waitpid(pid, status, options);
  if (r == pid || (r < 0 && errno == ECHILD)) ForgetSpawned(pid);
  return r;
}

void ForgetSpawned(pid_t pid) {
  std::lock_guard lock(g_spawned_mu);
  if (auto it = g_spawned.find(pid); it != g_spawned.end()) g_spawned.erase(it);
}

void ReapOrphans() {
  std::lock_guard lock(g_spawned_mu);
  for (pid_t p : OwnChildren()) {
    if (!g_spawned.count(p)) (void)::waitpid(p, nullptr, WNOHANG);
  }
}

base::Result<Spawned> Spawn(const Command& cmd, const SpawnMode& mode) {
  if (cmd.argv.empty()) return base::Fail("exec: no command", base::ErrorKind::kInvalid);
  auto path = LookPath(cmd.argv[0]);
  if (!path) return base::Fail(path.error());
  std::vector<std::string> argv = cmd.argv;
  std::vector<std::string> envv = BuildEnv(cmd.env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(envv);

  int inp[2] = {-1, -1}, outp[2] = {-1, -1}, errp[2] = {-1, -1}, execp[2];
  auto close_all = [&] {
    for (int* fd : {&inp[0], &inp[1], &outp[0], &outp[1], &errp[0], &errp[1]}) CloseFd(*fd);
  };
  bool pipe_in = mode.pipes && !mode.null_input;
  bool pipe_err = mode.pipes && !mode.merge_output;
  if ((pipe_in && ::pipe2(inp, O_CLOEXEC)) || (mode.pipes && ::pipe2(outp, O_CLOEXEC)) ||
      (pipe_err && ::pipe2(errp, O_CLOEXEC))) {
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
  const bool switchUser = cmd.as.has_value();
  const Identity as = cmd.as.value_or(Identity{});
  const bool checkOwner = cmd.dir_owner.has_value() && dir;
  const uid_t wantOwner = cmd.dir_owner.value_or(0);
  // What the child reports when it cannot go on: the step, then errno.
  auto report = [&](int step, int e) {
    int msg[2] = {step, e};
    (void)!::write(execp[1], msg, sizeof msg);
    ::_exit(127);
  };
  const uint64_t childFiles = base::StartingDescriptorLimit();

  // The reaper must not see the child before it is known as ours.
  std::unique_lock spawnedLock(g_spawned_mu);
  pid_t pid = ::fork();
  if (pid > 0) g_spawned.insert(pid);
  if (pid != 0) spawnedLock.unlock();
  if (pid < 0) {
    int e = errno;
    close_all();
    ::close(execp[0]);
    ::close(execp[1]);
    if (devnull >= 0) ::close(devnull);
    return base::FailErrno("fork", e);
  }
  if (pid == 0) {
    // A session of its own also leaves the daemon's terminal behind: an
    // interactive shell in a background group of that terminal would stop
    // itself with SIGTTIN on its first read of it.
    if (mode.new_session) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int out_to = mode.out_fd >= 0 ? mode.out_fd : devnull;
    int err_to = mode.err_fd >= 0 ? mode.err_fd : devnull;
    ::dup2(pipe_in ? inp[0] : devnull, 0);
    ::dup2(mode.pipes ? outp[1] : out_to, 1);
    ::dup2(pipe_err ? errp[1] : (mode.pipes ? outp[1] : err_to), 2);
    // Descriptors inherited from whoever started the daemon are not ours to pass on.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (childFiles != 0) {
      rlimit r{};
      if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && childFiles < r.rlim_cur) {
        r.rlim_cur = static_cast<rlim_t>(childFiles);
        ::setrlimit(RLIMIT_NOFILE, &r);
      }
    }
    // Groups first: once the user is switched nothing else can change.
    if (switchUser && (::setgroups(as.groups.size(), as.groups.data()) != 0 || ::setresgid(as.gid, as.gid, as.gid) != 0 ||
                       ::setresuid(as.uid, as.uid, as.uid) != 0)) {
      report(kStepIdentity, errno);
    }
    if (dir && ::chdir(dir) != 0) report(kStepChdir, errno);
    if (checkOwner) {
      struct stat st;
      if (::stat(".", &st) != 0) report(kStepChdir, errno);
      // Root's commands run only where no one else can put a file (a shared
      // folder such as /tmp belongs to root too).
      if (st.st_uid != wantOwner || (wantOwner == 0 && (st.st_mode & 0022) != 0)) report(kStepOwner, EPERM);
    }
    ::execve(file, cargv.data(), cenv.data());
    report(kStepExec, errno);
  }
  ::close(execp[1]);
  if (devnull >= 0) ::close(devnull);
  int child_msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(execp[0], child_msg, sizeof child_msg);
  } while (n < 0 && errno == EINTR);
  const int child_step = child_msg[0], child_errno = child_msg[1];
  ::close(execp[0]);
  CloseFd(inp[0]);
  CloseFd(outp[1]);
  CloseFd(errp[1]);
  Spawned s;
  s.pid = pid;
  s.in = inp[1];
  s.out = outp[0];
  s.err = errp[0];
  if (n == static_cast<ssize_t>(sizeof child_msg)) {
    int st;
    while (WaitSpawned(pid, &st, 0) < 0 && errno == EINTR) {
    }
    CloseFd(s.in);
    CloseFd(s.out);
    CloseFd(s.err);
    switch (child_step) {
      case kStepIdentity:
        return base::FailErrno("switch to user " + std::to_string(as.uid), child_errno);
      case kStepChdir:
        return base::FailErrno("chdir " + cmd.dir, child_errno);
      case kStepOwner:
        return base::Fail(base::Error(cmd.dir + " is not a folder of the user the command was to run as alone",
                                      base::ErrorKind::kPermission, EPERM));
      default:
        return base::FailErrno("exec: " + cmd.argv[0], child_errno);
    }
  }
  return s;
}

void Supervise(Spawned& sp, std::string_view input, const Watch& w,
               const std::function<void(const char*, size_t)>& on_out,
               const std::function<void(const char*, size_t)>& on_err, Output& res) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  std::optional<Clock::time_point> exited_at, termed_at;
  int status = 0;
  bool killed = false;
  size_t in_off = 0;
  if (sp.in >= 0) {
    if (input.empty()) {
      CloseFd(sp.in);
    } else {
      ::fcntl(sp.in, F_SETFL, O_NONBLOCK);
    }
  }
  // Processes that had SIGTERM already: one that handles it is not sent
  // another every tick while it winds down.
  std::set<pid_t> termed;
  auto signal_group = [&](int sig) {
    ::kill(-sp.pid, sig);
    if (!exited_at) ::kill(sp.pid, sig);
    if (w.whole_session) {
      for (pid_t p : CommandProcesses(sp.pid, w.token)) {
        if (sig != SIGTERM || termed.insert(p).second) ::kill(p, sig);
      }
    }
  };
  auto end = [&](bool timed_out) {
    if (termed_at || killed) return;
    (timed_out ? res.timed_out : res.stopped) = true;
    if (w.grace.count() > 0) {
      signal_group(SIGTERM);
      termed_at = Clock::now();
    } else {
      signal_group(SIGKILL);
      killed = true;
    }
  };
  char buf[65536];
  for (;;) {
    if (!exited_at) {
      pid_t r = WaitSpawned(sp.pid, &status, WNOHANG);
      if (r == sp.pid || (r < 0 && errno != EINTR)) {
        exited_at = Clock::now();
        // A signalled command goes with whatever it left in its group; a
        // whole session's processes keep their grace period (below).
        if ((termed_at || killed) && !w.whole_session) signal_group(SIGKILL);
      }
    }
    auto now = Clock::now();
    bool pipes_open = sp.out >= 0 || sp.err >= 0;
    if (exited_at && (!pipes_open || now - *exited_at >= w.drain)) break;
    if (!exited_at) {
      if (w.timeout.count() > 0 && now - start >= w.timeout) end(true);
      if (w.stop.stop_requested()) end(false);
      if (termed_at && !killed && now - *termed_at >= w.grace) {
        signal_group(SIGKILL);
        killed = true;
      }
    }
    pollfd fds[3];
    int nf = 0, idx_out = -1, idx_err = -1, idx_in = -1;
    if (sp.out >= 0) { idx_out = nf; fds[nf++] = {sp.out, POLLIN, 0}; }
    if (sp.err >= 0) { idx_err = nf; fds[nf++] = {sp.err, POLLIN, 0}; }
    if (sp.in >= 0) { idx_in = nf; fds[nf++] = {sp.in, POLLOUT, 0}; }
    // A short tick: the stop token, the time-out and the child's exit are
    // all looked at between polls.
    int wait_ms = exited_at ? 20 : 50;
    int r = ::poll(fds, nf, wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    auto read_into = [&](int idx, int& fd, const std::function<void(const char*, size_t)>& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (sink) sink(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fd);
      }
    };
    read_into(idx_out, sp.out, on_out);
    read_into(idx_err, sp.err, on_err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(sp.in, input.data() + in_off, input.size() - in_off);
      if (n > 0) in_off += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) in_off = input.size();
      if (in_off >= input.size()) CloseFd(sp.in);
    }
  }
  CloseFd(sp.in);
  CloseFd(sp.out);
  CloseFd(sp.err);
  if (!exited_at) {
    while (WaitSpawned(sp.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A stopped command has ended only when nothing of it runs any more,
  // wherever it went: what it left gets SIGTERM until the grace period is
  // over, then SIGKILL.
  if (w.whole_session && (termed_at || killed)) {
    const auto killAt = termed_at ? *termed_at + w.grace : Clock::now();
    std::optional<Clock::time_point> killedAt;
    for (auto left = CommandProcesses(sp.pid, w.token); !left.empty(); left = CommandProcesses(sp.pid, w.token)) {
      const auto now = Clock::now();
      if (!killed && now < killAt) {
        for (pid_t p : left)
          if (termed.insert(p).second) ::kill(p, SIGTERM);
      } else {
        for (pid_t p : left) ::kill(p, SIGKILL);
        killed = true;
        if (!killedAt) killedAt = now;
        // Only a process stuck in the kernel outlives SIGKILL this long.
        if (now - *killedAt >= std::chrono::seconds(30)) break;
      }
      ::poll(nullptr, 0, 20);
    }
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.term_signal = WTERMSIG(status);
  }
}

}  // namespace halvora::cmdrun::detail
