#include "cmdrun/runner.h"

#include "base/files.h"
#include "cmdrun/line_splitter.h"
#include "cmdrun/process_tree.h"
#include "cmdrun/spawn.h"

#include <fcntl.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <thread>

namespace halvora::cmdrun {

std::string Output::Describe() const {
  // A time-out reads as killed whatever signal was recorded; SIGKILL and SIGTERM get fixed words,
  // other signals their abbreviation (SIGHUP gives "signal: HUP"), or their number when there is
  // none.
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
  // ok() also fails on a time-out with exit code 0, so the kind is what tells a time-out apart.
  return base::Fail(Describe(), timed_out ? base::ErrorKind::kTimeout : base::ErrorKind::kOther);
}

namespace {

bool IsExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    // The errno left by the failed stat or access names the cause; a zero errno is reported as
    // ENOENT.
    return base::Fail(base::Error("exec: \"" + name + "\": " + std::strerror(errno ? errno : ENOENT),
                                  base::ErrorKind::kNotFound, ENOENT));
  }
  const char* p = std::getenv("PATH");
  // An unset PATH falls back to this fixed list.
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  // The <= lets a trailing colon yield a last empty entry; each empty entry means ".", so "/bin::"
  // tries /bin, then ., then . again.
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
  auto sp = detail::Spawn(cmd, {});
  if (!sp) return base::Fail(sp.error());
  Output res;
  // Supervise fills the exit fields of res, while the two callbacks append output and error to it
  // as they arrive.
  detail::Supervise(
      *sp, cmd.input, {.timeout = cmd.timeout, .stop = stop},
      [&](const char* p, size_t n) { res.out.append(p, n); }, [&](const char* p, size_t n) { res.err.append(p, n); },
      res);
  return res;
}

base::Result<Output> SystemRunner::Stream(const Command& cmd, const StreamOptions& opts, std::stop_token stop) {
  // The token comes last: a later override wins, so none of the caller's drops it.
  Command marked = cmd;
  const std::string token = detail::NewCommandToken();
  marked.env.push_back(std::string(detail::kCommandTokenVar) + "=" + token);
  // Output is merged and input is /dev/null; whole_session and token let Supervise signal the
  // session, the descendants and any process carrying the token.
  auto sp = detail::Spawn(marked, {.merge_output = true, .null_input = true, .new_session = true});
  if (!sp) return base::Fail(sp.error());
  Output res;
  LineSplitter lines(opts.max_line, opts.on_line);
  detail::Supervise(
      *sp, {}, {.timeout = cmd.timeout, .stop = stop, .grace = opts.grace, .whole_session = true, .token = token},
      [&](const char* p, size_t n) { lines.Feed(p, n); }, {}, res);
  // Hands over a last line that has no line feed.
  lines.Flush();
  return res;
}

base::Status SystemRunner::Start(const Command& cmd) {
  auto sp = detail::Spawn(cmd, {.pipes = false});
  if (!sp) return base::Fail(sp.error());
  pid_t pid = sp->pid;
  // The waiting thread keeps the child from lingering as a zombie, and it retries only when
  // interrupted.
  std::thread([pid] {
    int st;
    while (detail::WaitSpawned(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

base::Result<pid_t> StartDetached(const Command& cmd, const std::string& out_path, const std::string& err_path) {
  auto open_log = [](const std::string& p) {
    // An empty path or a failed open gives -1 for Spawn.
    if (p.empty()) return -1;
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  };
  int out = open_log(out_path), err = open_log(err_path);
  auto sp = detail::Spawn(cmd, {.pipes = false, .new_session = true, .out_fd = out, .err_fd = err});
  // The daemon's copies are closed whether or not Spawn succeeded.
  for (int fd : {out, err})
    if (fd >= 0) ::close(fd);
  if (!sp) return base::Fail(sp.error());
  // Its caller reaps it with waitpid, or leaves it.
  detail::ForgetSpawned(sp->pid);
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
    // readlink does not terminate the string, so its length n is used.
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

// The handler is copied under the lock and called after the lock is released.
base::Result<Output> FakeRunner::Run(const Command& cmd, std::stop_token) {
  Handler h;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    h = handler_;
  }
  if (h) return h(cmd);
  // With no handler, the answer is exit 0 with empty output.
  Output o;
  o.exit_code = 0;
  return o;
}

base::Result<Output> Runner::Stream(const Command& cmd, const StreamOptions& opts, std::stop_token stop) {
  auto r = Run(cmd, stop);
  if (!r) return r;
  LineSplitter lines(opts.max_line, opts.on_line);
  // Each stream is flushed on its own, so a last line of out with no line feed is not joined to
  // the first line of err.
  lines.Feed(r->out.data(), r->out.size());
  lines.Flush();
  lines.Feed(r->err.data(), r->err.size());
  lines.Flush();
  // Cleared to match Stream's rule that out and err stay empty.
  r->out.clear();
  r->err.clear();
  return r;
}

base::Status FakeRunner::Start(const Command& cmd) {
  // Going through Run records the command like any other call.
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
