/*
 * Keeps one daemon per cache folder through a flock on halvora.lock and the two lines written into
 * it: the pid, then the dashboard address. RecordInstance writes them once the lock is held, and
 * the readers give them back to a second copy. EndedLockHolder uses the pid to tell a dead holder
 * from a live one, and AwaitInstanceLock retries the lock between signal waits.
 */
#include "cmd/halvora/instance.h"

#include <netinet/in.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "macos/launch_agent.h"
#include "macos/platform.h"
#include "macos/port_listener.h"

namespace halvora::cmd {
namespace {

// A port the kernel would give a new listener on the loopback address now;
// 0 when it cannot say.
int SomeFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Binding to port 0 lets the kernel pick a port and getsockname reads it back. The port is free
  // only until the socket closes, so it is a suggestion.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

void RecordInstance(int lock_fd, const std::string& listen_addr) {
  const std::string text = std::to_string(::getpid()) + "\n" + listen_addr + "\n";
  // Truncating first drops a longer record left by an earlier daemon. A failed write leaves an
  // empty file, which the readers treat as unknown.
  if (::ftruncate(lock_fd, 0) != 0) return;
  (void)!::pwrite(lock_fd, text.data(), text.size(), 0);
}

std::string RecordedDashboard(const std::string& lock_path) {
  auto text = base::ReadFile(lock_path);
  if (!text) return {};
  size_t first = text->find('\n');
  if (first == std::string::npos) return {};
  size_t second = text->find('\n', first + 1);
  if (second == std::string::npos) return {};
  return text->substr(first + 1, second - first - 1);
}

pid_t RecordedPid(const std::string& lock_path) {
  auto text = base::ReadFile(lock_path);
  if (!text) return 0;
  const std::string first = text->substr(0, text->find('\n'));
  // At most nine digits keeps atol within pid_t's range; a sign, a space or an empty first line
  // gives 0.
  if (first.empty() || first.size() > 9 || first.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(first.c_str()));
}

pid_t EndedLockHolder(const std::string& lock_path) {
  const pid_t pid = RecordedPid(lock_path);
  // Signal 0 only probes. Only ESRCH counts as ended; EPERM means the process exists under another
  // user. This process's own pid is excluded.
  return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH ? pid : 0;
}

LockWait AwaitInstanceLock(int lock_fd, const sigset_t& stop, std::optional<std::chrono::seconds> limit,
                           const std::string& ended_lock_path) {
  // flock has no way to wait and also hear a signal that is blocked in
  // every thread, so the lock is tried between signal waits: often when it
  // is a dead daemon's children that hold it, since they let go within
  // moments; once a second behind a running daemon.
  const auto end = std::chrono::steady_clock::now() + limit.value_or(std::chrono::seconds(0));
  // With a path the lock is retried every 100 ms, without one every second.
  const timespec period = ended_lock_path.empty() ? timespec{1, 0} : timespec{0, 100'000'000};
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return LockWait::kTaken;
    if (errno != EWOULDBLOCK && errno != EINTR) return LockWait::kFailed;
    // EndedLockHolder also returns 0 for an unreadable file or one with no pid, which likewise
    // ends the wait as kHolderRuns.
    if (!ended_lock_path.empty() && EndedLockHolder(ended_lock_path) == 0) return LockWait::kHolderRuns;
    if (limit && std::chrono::steady_clock::now() >= end) return LockWait::kTimedOut;
    if (sigtimedwait(&stop, nullptr, &period) > 0) return LockWait::kStopped;
  }
}

std::string RunningDaemonOf(const std::string& cacheDir) {
  const std::string lock = base::JoinPath(cacheDir, "halvora.lock");
  const pid_t recorded = RecordedPid(lock);
  struct stat want {};
  const bool known = ::stat(cacheDir.c_str(), &want) == 0;
  auto sameFolder = [&](const std::string& other) {
    struct stat st {};
    return known && !other.empty() && ::stat(other.c_str(), &st) == 0 && st.st_dev == want.st_dev &&
           st.st_ino == want.st_ino;
  };
  for (const auto& p : macos::CurrentPlatform()->processes_named("halvora")) {
    // A process qualifies if its pid is the recorded one, or if its -cache flag names the same
    // folder by device and inode, so another spelling of the path still matches.
    if (p.pid != recorded && !sameFolder(macos::FlagValue(p.argv, "cache"))) continue;
    std::string who = "pid " + std::to_string(p.pid) + ", cache " + cacheDir;
    if (std::string dashboard = RecordedDashboard(lock); !dashboard.empty()) who += ", dashboard http://" + dashboard;
    return who;
  }
  return {};
}

bool StartedByLaunchAgent() {
  const char* job = std::getenv("XPC_SERVICE_NAME");
  return job != nullptr && std::strcmp(job, macos::kLaunchAgentLabel) == 0;
}

std::string ListenInUseText(const std::string& listen_addr) {
  size_t colon = listen_addr.rfind(':');
  const std::string portText = colon == std::string::npos ? listen_addr : listen_addr.substr(colon + 1);
  const std::string host = colon == std::string::npos ? "127.0.0.1" : listen_addr.substr(0, colon);
  const int port = std::atoi(portText.c_str());
  auto holder = port > 0 ? macos::FindPortListener(port) : std::nullopt;
  if (!holder) return {};

  std::string who;
  if (holder->pid != 0) {
    who = " (pid " + std::to_string(holder->pid) + ": " + (holder->program.empty() ? "?" : holder->program);
    if (holder->program == "halvora") {
      std::string cache = macos::FlagValue(holder->argv, "cache");
      who += ", cache " + (cache.empty() ? std::string("~/.halvora") : cache);
    }
    who += ")";
  }
  const int free = SomeFreePort();
  const std::string suggestion = host + ":" + (free > 0 ? std::to_string(free) : std::string("PORT"));
  return "port " + portText + " is in use by another program" + who + "; stop it or pass -listen " + suggestion;
}

}  // namespace halvora::cmd
