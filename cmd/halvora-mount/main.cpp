// halvora-mount: mounts the drive's loopback NFS server through FUSE, in the
// place the platform's NFS mount command has elsewhere.
//
// Like that command it returns only when the outcome is known: exit status 0
// once the kernel has mounted the drive and our FUSE loop is answering it,
// non-zero with one line on standard error otherwise. The serving process
// detaches (its own session, standard streams closed) so a caller that
// collects our output is not kept waiting, and it lives until the drive is
// unmounted or its server stays unreachable for the grace period.
//
// Set HALVORA_MOUNT_LOG to a file to keep the serving process's log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "cmdrun/runner.h"
#include "fusemount/fusemount.h"
#include "fuse_fs.h"
#include "fuse_loop.h"
#include "mount_args.h"
#include "nfs_client.h"
#include "node_table.h"
#include "own_mount.h"
#include "read_ahead.h"

namespace halvora::nfsmount {
namespace {

constexpr unsigned kFuseThreads = 16;
// Below the caller's own 25 s limit, so we report our failure rather than
// being killed without a word.
constexpr auto kParentWait = std::chrono::seconds(22);
// How long the server may take to hand out the drive and open the first
// connection. On a busy machine that can be most of the parent's wait; the
// rest is kept for the FUSE mount and its first answer.
constexpr auto kReachLimit = std::chrono::seconds(18);
constexpr char kReady[] = "ready\n";
constexpr decltype(statfs::f_type) kFuseSuperMagic = 0x65735546;

// Reports the outcome to the waiting parent exactly once.
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void Ready() { Send(kReady); }
  void Fail(const std::string& msg) { Send(msg + "\n"); }
  bool sent() const { return sent_; }

 private:
  void Send(const std::string& text) {
    std::lock_guard lock(mu_);
    if (sent_) return;
    sent_ = true;
    if (fd_ < 0) {
      if (text != kReady) std::fprintf(stderr, "halvora-mount: %s", text.c_str());
      return;
    }
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd_);
    fd_ = -1;
  }
  std::mutex mu_;
  int fd_;
  bool sent_ = false;
};

// Points the standard streams away from the caller's pipes, at the log file
// when one is asked for.
void DetachStdio() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int log = -1;
  if (const char* path = std::getenv("HALVORA_MOUNT_LOG"); path != nullptr && *path != 0) {
    log = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(log >= 0 ? log : null, STDOUT_FILENO);
    ::dup2(log >= 0 ? log : null, STDERR_FILENO);
  }
  if (null >= 0) ::close(null);
  if (log >= 0) ::close(log);
}

// Whether a fresh connection reaches the drive we mounted. Another daemon
// may answer on the same port once ours is gone; its drive has another
// identity (or does not know our root at all), and serving it through our
// mount point would show a user's programs someone else's files.
enum class Reached { kOurs, kOther, kUnknown };

Reached WhoAnswers(Connection& c, const Fh& root, uint64_t drive_id) {
  uint64_t id = 0;
  int err = c.FsId(root, &id);
  if (err == 0) return id == drive_id ? Reached::kOurs : Reached::kOther;
  // The root of a drive never goes stale while that drive is served.
  if (err == ESTALE || err == EBADF || err == EINVAL) return Reached::kOther;
  return Reached::kUnknown;
}

// Pings the server on a connection of its own, and logs when it is lost and
// when it answers again. Meanwhile requests wait for it (see WithConn), so
// a daemon that restarts, on its port or on the one its port file names,
// goes unnoticed by the programs using the drive. Only a server
// unreachable for the whole grace period is given up: waiting requests
// then fail with "timed out", the mount is detached and the process ends.
//
// Without a port file the drive can only be looked for at its one port,
// where another daemon's drive answering means ours is not coming back
// there: we leave at once rather than show a user's programs someone
// else's files. With one, the port file says where our server is; another
// drive at a stale port is only not ours, and is never used.
class Watchdog {
 public:
  Watchdog(Endpoint ep, Fh root, uint64_t drive_id, const OwnMount* own, std::chrono::milliseconds grace,
           std::atomic<bool>* gone, const std::atomic<int>* waiting)
      : ep_(std::move(ep)),
        root_(std::move(root)),
        drive_id_(drive_id),
        own_(own),
        grace_(grace),
        gone_(gone),
        waiting_(waiting) {}

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  void Stop() {
    thread_.request_stop();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool follows() const { return !ep_.port_file.empty(); }
  // Another daemon's drive answered on a connection of the pool: leave now
  // (without a port file; see above).
  void OtherDrive() {
    {
      std::lock_guard lock(mu_);
      other_ = true;
    }
    cv_.notify_all();
  }

 private:
  [[noreturn]] void Leave(const char* why) {
    base::Logf("halvora-mount: %s; detaching our mount at %s", why, own_->path().c_str());
    gone_->store(true);
    // Requests still waiting see gone_ within their back-off and fail with
    // "timed out". On a busy machine that can take seconds, so they are
    // waited for (the limit only ends a hang); then their replies are given
    // a moment to reach the kernel.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waiting_->load() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    own_->Detach();
    // Closing /dev/fuse with the process fails whatever is still waiting
    // in the kernel; there is nothing of ours left to save.
    std::_Exit(1);
  }

  void Run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::clamp(grace_ / 4, std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(1000));
    std::unique_ptr<Connection> conn;
    auto last_ok = Clock::now();
    bool lost = false;
    while (!stop.stop_requested()) {
      if (!conn || conn->broken()) {
        auto c = Connection::Open(ep_, nullptr);
        conn = c ? std::move(*c) : nullptr;
        if (conn) {
          Reached r = WhoAnswers(*conn, root_, drive_id_);
          if (r == Reached::kOther && !follows()) Leave("another daemon's drive answers at the server's address");
          if (r != Reached::kOurs) conn.reset();
        }
      }
      if (conn && conn->Ping(std::chrono::seconds(3)) == 0) {
        last_ok = Clock::now();
        if (lost) {
          base::Logf("halvora-mount: Reconnected the drive (server at %s:%d)", ep_.host.c_str(),
                     Resolve(ep_).port);
          lost = false;
        }
      } else {
        if (!lost) {
          base::Logf("halvora-mount: lost the drive server; requests wait for it for up to %lld s",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(grace_).count()));
          lost = true;
        }
        if (Clock::now() - last_ok >= grace_) {
          const Endpoint at = Resolve(ep_);
          base::Logf("halvora-mount: the drive server at %s:%d has not answered for %lld s; giving up",
                     at.host.c_str(), at.port,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(grace_).count()));
          Leave("the drive server is gone");
        }
      }
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, lost ? std::min(period, std::chrono::milliseconds(250)) : period,
                   [&] { return stop.stop_requested() || other_; });
      if (other_) Leave("another daemon's drive answers at the server's address");
    }
  }

  Endpoint ep_;
  Fh root_;
  uint64_t drive_id_;
  const OwnMount* own_;
  std::chrono::milliseconds grace_;
  std::atomic<bool>* gone_;
  const std::atomic<int>* waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool other_ = false;
  std::jthread thread_;
};

std::string FuseOptions(const MountArgs& args) {
  std::string opts = "fsname=" + args.source + ",subtype=halvora,max_read=1048576";
  if (args.read_only) opts += ",ro";
  return opts;
}

// Connects, mounts and serves until unmounted. Returns the exit status.
int Serve(const MountArgs& args, Reporter& reporter) {
  struct stat st {};
  if (::stat(args.mount_path.c_str(), &st) != 0) {
    reporter.Fail("mount path " + args.mount_path + ": " + std::strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    reporter.Fail("mount path " + args.mount_path + " is not a folder");
    return 1;
  }

  // The mount table's spelling, taken while the folder is still a plain one.
  const std::string table_path = fusemount::MountTablePath(args.mount_path);

  Endpoint ep;
  ep.port = args.port;
  ep.mount_port = args.mount_port;
  ep.export_path = args.export_path;
  const auto reach_by = std::chrono::steady_clock::now() + kReachLimit;
  auto root = MountExport(ep, reach_by);
  // Reconnections follow the port file; the first connection is made where
  // we were told.
  ep.port_file = args.port_file;
  if (!root) {
    reporter.Fail(root.error().message());
    return 1;
  }

  std::atomic<bool> gone{false};
  ConnectionPool pool(ep, static_cast<size_t>(args.connections), &gone);
  uint64_t drive_id = 0;
  pool.set_open_limit(std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(reach_by - std::chrono::steady_clock::now()),
      kOpenLimit));
  {
    auto c = pool.Acquire();
    if (!c) {
      reporter.Fail("cannot reach the drive server at " + ep.host + ":" + std::to_string(ep.port));
      return 1;
    }
    if (int err = c->FsId(*root, &drive_id); err != 0) {
      reporter.Fail(std::string("cannot read the drive's identity: ") + std::strerror(err));
      return 1;
    }
    Limits limits;
    if (int err = c->FsInfo(*root, &limits); err != 0) {
      reporter.Fail(std::string("cannot read the drive's properties: ") + std::strerror(err));
      return 1;
    }
    pool.set_limits(limits);
    c->set_limits(limits);
  }
  pool.set_open_limit(kOpenLimit);

  NodeTable nodes(*root);
  DriveOptions options;
  options.read_only = args.read_only;
  Drive drive(pool, nodes, options, &gone);
  // The handshake is not the end of libfuse's checks, so the mount counts as
  // live only once a request through it is answered. That request has to
  // come from another thread: this one is still inside the handshake. It
  // uses the caller's reporter, so it is joined before we return: left
  // detached, a drive unmounted at once would leave it locking a reporter
  // that is gone.
  std::thread live_check;
  drive.on_init = [&] {
    if (live_check.joinable()) return;  // one session, one init
    live_check = std::thread([&reporter, path = args.mount_path, foreground = args.foreground,
                              max_io_kib = options.max_write / 1024] {
      struct statfs sfs {};
      if (::statfs(path.c_str(), &sfs) != 0 || sfs.f_type != kFuseSuperMagic) {
        reporter.Fail("the drive did not answer at " + path);
        return;
      }
      // A read-ahead window of one full READ: a file read front to back
      // then costs one round trip per megabyte, not per 128 KiB.
      (void)RaiseReadAhead(path, max_io_kib);
      reporter.Ready();
      if (!foreground) DetachStdio();
    });
  };

  const std::string opts = FuseOptions(args);
  std::vector<const char*> argv = {"halvora-mount", "-o", opts.c_str()};
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
  fuse_session* se = fuse_session_new(&fargs, &Drive::Ops(), sizeof(fuse_lowlevel_ops), &drive);
  if (se == nullptr) {
    fuse_opt_free_args(&fargs);
    reporter.Fail("cannot start a FUSE session (is fuse3 installed?)");
    return 1;
  }
  if (fuse_set_signal_handlers(se) != 0) {
    fuse_session_destroy(se);
    fuse_opt_free_args(&fargs);
    reporter.Fail("cannot install signal handlers");
    return 1;
  }
  if (fuse_session_mount(se, args.mount_path.c_str()) != 0) {
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    fuse_opt_free_args(&fargs);
    reporter.Fail("cannot mount at " + args.mount_path +
                  (access("/dev/fuse", R_OK | W_OK) != 0 ? ": /dev/fuse is not available" : ""));
    return 1;
  }

  drive.set_session(se);
  OwnMount own;
  if (!own.Record(table_path, fuse_session_fd(se))) base::Logf("halvora-mount: our mount at %s is not in the mount table", table_path.c_str());

  // The watchdog must not take the signals meant for the FUSE loop.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  Watchdog watchdog(ep, *root, drive_id, &own, args.server_grace, &gone, &drive.waiting());
  // Every connection opened from now on must reach the drive we mounted.
  pool.set_check([&watchdog, root = *root, drive_id](Connection& c) {
    Reached r = WhoAnswers(c, root, drive_id);
    if (r == Reached::kOther && !watchdog.follows()) watchdog.OtherDrive();
    return r == Reached::kOurs;
  });
  watchdog.Start();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  int rc = RunFuseLoop(se, kFuseThreads);

  watchdog.Stop();
  pool.set_check(nullptr);
  // Not fuse_session_unmount: it unmounts whatever is at the path, which
  // may by now be another daemon's drive. Ours is detached while /dev/fuse
  // is still open, which is what tells it apart; a lazy detach does not
  // wait on our (stopped) loop.
  own.Detach();
  fuse_remove_signal_handlers(se);
  // Closing /dev/fuse fails a statfs of the live check still waiting on the
  // stopped loop, so the join below cannot hang.
  fuse_session_destroy(se);
  fuse_opt_free_args(&fargs);
  if (live_check.joinable()) live_check.join();
  if (!reporter.sent()) {
    reporter.Fail("the drive was unmounted before it came up");
    return 1;
  }
  return rc == 0 ? 0 : 1;
}

// Waits for the serving child's verdict and turns it into our exit status.
int AwaitChild(pid_t child, int fd) {
  std::string msg;
  const auto deadline = std::chrono::steady_clock::now() + kParentWait;
  char buf[512];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(child, SIGTERM);
      std::fprintf(stderr, "halvora-mount: timed out waiting for the drive to mount\n");
      return 1;
    }
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    msg.append(buf, static_cast<size_t>(n));
  }
  if (msg == kReady) return 0;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (msg.empty()) msg = "the mount process ended before the drive was mounted\n";
  std::fprintf(stderr, "halvora-mount: %s", msg.c_str());
  return 1;
}

}  // namespace
}  // namespace halvora::nfsmount

int main(int argc, char** argv) {
  using namespace halvora::nfsmount;
  std::vector<std::string> raw(argv + 1, argv + argc);
  auto args = ParseMountArgs(raw);
  if (!args) {
    std::fprintf(stderr, "halvora-mount: %s\n%s", args.error().message().c_str(), Usage().c_str());
    return 2;
  }
  if (args->foreground) {
    Reporter reporter(-1);
    return Serve(*args, reporter);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("halvora-mount: pipe");
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("halvora-mount: fork");
    return 1;
  }
  if (pid > 0) {
    ::close(fds[1]);
    return AwaitChild(pid, fds[0]);
  }
  ::close(fds[0]);
  // A session of our own: the caller's time-out kills its process group,
  // which must not take the mounted drive down with it.
  ::setsid();
  if (::chdir("/") != 0) {
    // Nothing depends on the working folder; this only keeps us from
    // pinning the caller's.
  }
  Reporter reporter(fds[1]);
  return Serve(*args, reporter);
}
