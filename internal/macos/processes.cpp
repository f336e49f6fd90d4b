// Processes from /proc/<pid>: the folder's owner is the process's user,
// cmdline its arguments, stat its state. Waiting for an exit uses a pidfd,
// which, unlike polling for the pid, cannot mistake a new process that got
// the same id for the old one.
#include "macos/processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"

namespace halvora::macos {
namespace {

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string Basename(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool IsZombie(const std::string& procDir) {
  auto stat = base::ReadFile(procDir + "/stat");
  if (!stat) return true;  // gone already
  // The name in parentheses may itself hold ") ", so the state is found
  // after the last one.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Waits until pid has exited or the time is up. Without pidfds it does not wait.
void AwaitExit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
}

}  // namespace

std::vector<ProcessInfo> ProcessesNamed(const std::string& program) {
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  std::vector<ProcessInfo> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* ent = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string dir = std::string("/proc/") + ent->d_name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    auto cmdline = base::ReadFile(dir + "/cmdline");
    if (!cmdline) continue;
    auto argv = SplitNul(*cmdline);
    if (argv.empty() || Basename(argv[0]) != program) continue;
    if (IsZombie(dir)) continue;
    found.push_back(ProcessInfo{static_cast<pid_t>(pid), std::move(argv)});
  }
  ::closedir(d);
  return found;
}

int EndProcesses(const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point deadline) {
  int signalled = 0;
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    if (::kill(pid, SIGTERM) == 0) ++signalled;
    // A stopped one would hold the signal, and us, for the whole wait.
    ::kill(pid, SIGCONT);
  }
  for (pid_t pid : pids) {
    if (pid > 0) AwaitExit(pid, deadline);
  }
  return signalled;
}

}  // namespace halvora::macos
