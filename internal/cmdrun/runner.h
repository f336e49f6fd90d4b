// Every external program the daemon runs goes through a Runner: argument
// vectors (never a shell string), separate standard output and error, a
// time-out that kills the whole process group, and no descriptor of the
// daemon leaking into the child. Tests hand components a FakeRunner with
// recorded outputs instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvora::cmdrun {

// A user the command runs as instead of the daemon's own (only a daemon
// running as root can switch).
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups
};

struct Command {
  std::vector<std::string> argv;      // argv[0] is a path, or a name looked up on PATH
  std::vector<std::string> env;       // "NAME=value" overrides of the daemon's environment; a later one wins
  std::string dir;                    // working folder; empty keeps the daemon's
  std::string input;                  // written to standard input, which is then closed
  std::chrono::milliseconds timeout{0};  // 0: no time-out
  std::optional<Identity> as;         // unset: the daemon's own user
  // The working folder, once entered, must belong to this user (and, for
  // root, be writable by no one else); checked in the child, so a folder
  // swapped for another's after the caller looked at it runs nothing.
  std::optional<uid_t> dir_owner;
};

struct Output {
  int exit_code = -1;    // -1 when ended by a signal
  int term_signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  bool stopped = false;  // the stop token ended it
  std::string out;
  std::string err;

  bool ok() const { return exit_code == 0 && !timed_out; }
  // Go-like description: "exit status 3", "signal: killed".
  std::string Describe() const;
  // Success, or an error whose message is Describe() (kind kTimeout when timed out).
  base::Status AsStatus() const;
};

// How Stream hands a long-running command's output over as it comes.
struct StreamOptions {
  // Each line of the merged standard output and error, without its line
  // feed and one trailing carriage return; a last line without a line feed
  // comes at the end.
  std::function<void(std::string_view line)> on_line;
  // A longer line is cut here and the rest of it, up to its line feed, is
  // read and dropped.
  size_t max_line = size_t{1} << 20;
  // On a stop or the time-out every process of the command gets SIGTERM:
  // those of its session (a shell puts jobs in process groups of their
  // own), its descendants, and those that left the session (found by a
  // token in their environment; see AdoptOrphans). SIGKILL follows this
  // long after if any is left. Stream returns only once none is left.
  std::chrono::milliseconds grace{std::chrono::seconds(5)};
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs and waits. Fails only when the program cannot be started; a non-zero
  // exit or time-out is reported in the Output. Once the program has exited,
  // its output is read for a bounded moment more, so a process it left
  // behind holding the pipes cannot keep the caller waiting.
  virtual base::Result<Output> Run(const Command& cmd, std::stop_token stop = {}) = 0;
  // Runs in a session of its own with standard input from /dev/null (input
  // is not used) and its output as lines; out and err of the result stay
  // empty. Otherwise like Run. The default runs Run and hands over its
  // out, then its err, as lines (what a fake runner needs).
  virtual base::Result<Output> Stream(const Command& cmd, const StreamOptions& opts, std::stop_token stop = {});
  // Starts without waiting; the child is reaped in the background.
  virtual base::Status Start(const Command& cmd) = 0;
};

class SystemRunner : public Runner {
 public:
  base::Result<Output> Run(const Command& cmd, std::stop_token stop = {}) override;
  base::Result<Output> Stream(const Command& cmd, const StreamOptions& opts, std::stop_token stop = {}) override;
  base::Status Start(const Command& cmd) override;
};

// Starts a long-lived program in a session of its own, outside the caller's
// process group, with standard input from /dev/null and its output appended
// to the two files (created 0644; "" or a file that cannot be opened gives
// /dev/null). The caller gets its process id and reaps it, or leaves it to
// whoever inherits it by exiting first.
base::Result<pid_t> StartDetached(const Command& cmd, const std::string& out_path, const std::string& err_path);

// Makes this process the subreaper of whatever its commands start: a
// process that leaves its command's session and loses its parent comes
// back to this process instead of init, where stopping the command still
// finds it (Stream). A thread then reaps such orphans as they end. Call
// once, before any other thread exists: SIGCHLD is blocked in the calling
// thread so that every later thread inherits the mask and only the
// reaper's wait takes it.
base::Status AdoptOrphans();

// The process-wide runner used when a component is given none.
std::shared_ptr<Runner> DefaultRunner();

// Finds name on PATH like exec.LookPath; a name with a slash is checked as is.
base::Result<std::string> LookPath(const std::string& name);

// One of our own programs: beside this program's executable, in its own
// folder next to this program's folder (the build tree), or on PATH.
base::Result<std::string> SiblingProgram(const std::string& name);

// Fixed tool paths in one table, so tests can point a tool at a fake script.
// Unknown names give the name itself (looked up on PATH when run). A tool
// this machine lacks (launchctl) gives the program of ours that stands in
// for it, found by SiblingProgram, unless the table says otherwise.
std::string ToolPath(const std::string& name);
void SetToolPath(const std::string& name, const std::string& path);
void ResetToolPaths();

// Records every command and answers from a handler (or a default Output).
class FakeRunner : public Runner {
 public:
  using Handler = std::function<base::Result<Output>(const Command&)>;
  explicit FakeRunner(Handler h = {}) : handler_(std::move(h)) {}
  base::Result<Output> Run(const Command& cmd, std::stop_token stop = {}) override;
  base::Status Start(const Command& cmd) override;
  std::vector<Command> calls() const;
  void set_handler(Handler h);

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Command> calls_;
};

}  // namespace halvora::cmdrun
