// halvora-launchctl: this platform's launchctl. There is no launchd here, so
// this program is the service manager for the jobs it is given: it starts
// the user's own jobs as the user's processes, remembers them in a state
// file, and answers in launchctl's text. The "system" domain holds only what
// root bootstrapped into it.
//
// Two environment variables serve tests: HV_LAUNCHCTL_LOG names a file that
// gets one line per run (its arguments joined by spaces), and
// HV_LAUNCHCTL_FAIL names sub-commands (comma-separated) that fail at once.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "state.h"
#include "supervise.h"

namespace {

void WriteAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void LogRun(const std::vector<std::string>& args) {
  const char* log = std::getenv("HV_LAUNCHCTL_LOG");
  if (!log || !*log) return;
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  WriteAll(fd, line + "\n");
  ::close(fd);
}

bool FailOnPurpose(const std::string& sub) {
  const char* fail = std::getenv("HV_LAUNCHCTL_FAIL");
  if (!fail) return false;
  std::string list = std::string(",") + fail + ",";
  return list.find("," + sub + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvora::launchctl;
  std::vector<std::string> args(argv + 1, argv + argc);
  // A kept-alive job's supervisor: no state, no lock; it only runs the job.
  if (!args.empty() && args[0] == kSuperviseCommand) return Supervise({args.begin() + 1, args.end()});
  LogRun(args);
  if (!args.empty() && FailOnPurpose(args[0])) {
    WriteAll(2, args[0] + " failed: 1: Operation not permitted\n");
    return 1;
  }
  auto locked = LockedState::Open(StatePath());
  if (!locked) {
    WriteAll(2, "launchctl: " + locked.error().message() + "\n");
    return 1;
  }
  Io io;
  io.uid = ::getuid();
  int rc = Dispatch(args, locked->state(), io);
  static const std::set<std::string> kReadOnly = {"list", "print", "print-disabled"};
  if (!args.empty() && !kReadOnly.count(args[0])) {
    if (auto s = locked->Save(); !s) {
      io.err += "launchctl: " + s.error().message() + "\n";
      if (rc == 0) rc = 1;
    }
  }
  WriteAll(1, io.out);
  WriteAll(2, io.err);
  return rc;
}
