// The daemon's entry: flags, the cache directory, the single-instance lock,
// then the composition that builds and starts everything, a wait for a
// termination signal, and shutdown in a fixed order.
//
// Termination signals are blocked before any thread exists so that every
// thread inherits the mask and only the main thread's sigwait sees them.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/descriptor_limit.h"
#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/heap.h"
#include "base/log.h"
#include "cmdrun/runner.h"
#include "cmd/halvora/cache_folder.h"
#include "cmd/halvora/composition.h"
#include "cmd/halvora/home_owner.h"
#include "cmd/halvora/instance.h"
#include "config/config.h"
#include "server/server.h"

using halvora::base::Log;
using halvora::base::Logf;

namespace {

// Names the three stop signals in words for the shutdown line; any other number falls back to
// strsignal.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return strsignal(sig);
  }
}

}  // namespace

int main(int argc, char** argv) {
  halvora::base::SetUpHeap();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Blocked rather than handled, the signals stay pending until sigwait below, or
  // AwaitInstanceLock's sigtimedwait, takes them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that hangs up mid-answer must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Before any thread: whatever a command leaves behind stays findable.
  if (auto s = halvora::cmdrun::AdoptOrphans(); !s) Logf("Leftover processes of commands go unwatched: %s", s.error().what());
  halvora::base::RaiseDescriptorLimit();

  // Flags start from the config defaults so that an omitted flag keeps them, and after parsing
  // each flag is copied back into cfg.
  halvora::config::Config cfg = halvora::config::DefaultConfig();
  halvora::cmd::EntryFlags flags;
  flags.mount = cfg.MountPath;
  flags.cache = cfg.CacheDir;
  flags.listen = cfg.ListenAddr;
  flags.stale_days = cfg.StaleDays;
  flags.auto_mount = false;
  flags.heartbeat_ms = halvora::server::Server::kDefaultEventPing.count();

  halvora::base::FlagSet fs(argc > 0 ? argv[0] : "halvora");
  fs.String("mount", &flags.mount, "Mount point for the unified drive");
  fs.String("cache", &flags.cache, "Local metadata and blob cache directory");
  fs.String("listen", &flags.listen, "Dashboard & API HTTP listen address");
  fs.Int("stale-days", &flags.stale_days, "Auto-evict synced files untouched for N days");
  fs.Bool("auto-mount", &flags.auto_mount, "Automatically mount the drive on startup");
  fs.Bool("no-browser", &flags.no_browser, "Do not automatically open dashboard in browser");
  fs.Int("heartbeat-ms", &flags.heartbeat_ms, "Event stream heartbeat period in milliseconds");
  std::string perr;
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc), &perr)) {
    // A help request prints only the usage and exits 0; any other parse error prints the error
    // first and exits 2.
    std::string out = perr == "help requested" ? "" : perr + "\n";
    out += fs.Usage();
    (void)!write(STDERR_FILENO, out.data(), out.size());
    return perr == "help requested" ? 0 : 2;
  }
  using halvora::server::Server;
  // The heartbeat range is checked before the home, cache or lock is touched, so a bad value exits
  // 2 having changed nothing.
  if (flags.heartbeat_ms < Server::kMinEventPing.count() || flags.heartbeat_ms > Server::kMaxEventPing.count()) {
    std::string out = "invalid value \"" + std::to_string(flags.heartbeat_ms) + "\" for flag -heartbeat-ms: from " +
                      std::to_string(Server::kMinEventPing.count()) + " to " +
                      std::to_string(Server::kMaxEventPing.count()) + "\n" + fs.Usage();
    (void)!write(STDERR_FILENO, out.data(), out.size());
    return 2;
  }
  // Whether -mount appeared on the command line cannot be read from its value, since a typed value
  // may equal the default.
  flags.mount_given = fs.Given("mount");

  cfg.MountPath = flags.mount;
  cfg.CacheDir = flags.cache;
  cfg.ListenAddr = flags.listen;
  cfg.StaleDays = flags.stale_days;
  cfg.AutoMountOnStart = flags.auto_mount;

  // This runs before the cache folder is prepared, so a refused home exits 1 before anything is
  // created.
  if (std::string why = halvora::cmd::HomeOwnerRefusal(halvora::base::HomeDir(), ::geteuid()); !why.empty()) {
    Log(why);
    return 1;
  }
  if (auto s = halvora::cmd::PrepareCacheFolder(cfg.CacheDir, halvora::base::HomeDir(), ::geteuid()); !s) {
    // A kUnsafeCacheFolder message is logged as it stands; any other error gets the generic
    // prefix.
    if (s.error().code() == halvora::cmd::kUnsafeCacheFolder) {
      Log(s.error().message());
    } else {
      Logf("Failed to initialize cache directories: %s", s.error().what());
    }
    return 1;
  }
  if (auto s = cfg.EnsureDirs(); !s) {
    Logf("Failed to initialize cache directories: %s", s.error().what());
    return 1;
  }

  std::string lock_path = halvora::base::JoinPath(cfg.CacheDir, "halvora.lock");
  // O_NOFOLLOW refuses a link at the lock path. O_CLOEXEC closes the descriptor in started
  // commands at exec, though a child shares it until then.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    Logf("Failed to open instance lock: %s", std::strerror(errno));
    return 1;
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e != EWOULDBLOCK) {
      // Only another daemon holding the lock means "already running"; any
      // other failure would otherwise leave no daemon at all, silently.
      Logf("Failed to take instance lock: %s", std::strerror(e));
      return 1;
    }
    using halvora::cmd::LockWait;
    // kHolderRuns is the starting value. When no ended holder is found, the lock belongs to a
    // running daemon, which is reported before exiting 0.
    LockWait w = LockWait::kHolderRuns;
    if (!halvora::cmd::StartedByLaunchAgent()) {
      if (pid_t ended = halvora::cmd::EndedLockHolder(lock_path); ended > 0) {
        Logf("The last Halvora (pid %d) has ended; waiting for the programs it was starting to let go of %s...",
             static_cast<int>(ended), lock_path.c_str());
        // A dead daemon's children can still hold the lock briefly; they get up to 60 seconds to
        // let go.
        w = halvora::cmd::AwaitInstanceLock(lock_fd, stop_signals, std::chrono::seconds(60), lock_path);
      }
      if (w == LockWait::kTimedOut) {
        Logf("Failed to take instance lock: %s could not be taken within a minute of its daemon's end", lock_path.c_str());
        return 1;
      }
      if (w == LockWait::kHolderRuns) {
        halvora::cmd::ReportAlreadyRunning(cfg, flags, lock_path);
        return 0;
      }
    } else {
      Logf("Halvora is already running (dashboard: http://%s); this copy takes over when it stops.",
           halvora::cmd::RecordedDashboard(lock_path).c_str());
      // With no path and no limit, only kTaken, kStopped or kFailed can come back from this wait.
      w = halvora::cmd::AwaitInstanceLock(lock_fd, stop_signals);
    }
    // A stop signal during either wait exits 0 without starting anything.
    if (w == LockWait::kStopped) return 0;
    if (w == LockWait::kFailed) {
      Logf("Failed to take instance lock: %s", std::strerror(errno));
      return 1;
    }
  }
  // The record is written only once the lock is held, so other copies read this daemon's pid and
  // address.
  halvora::cmd::RecordInstance(lock_fd, cfg.ListenAddr);

  halvora::cmd::Composition app(std::move(cfg), flags);
  if (auto s = app.Start(); !s) {
    // Start logs its own fatal line.
    return 1;
  }

  int sig = 0;
  // sigwait returns an error number rather than setting errno, and the loop repeats until it
  // yields a stop signal.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  Logf("Received %s, shutting down cleanly...", SignalName(sig));
  // Stop comes before Release, so the tasks and the mount end before the store is closed. The lock
  // is closed last, so a waiting copy starts only after all this is down.
  app.Stop();
  Log("Halvora stopped cleanly.");
  app.Release();
  ::close(lock_fd);
  return 0;
}
