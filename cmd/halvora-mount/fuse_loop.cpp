// One reader at a time, handing on to the thread idle the shortest time (see
// fuse_loop.h).
#include "fuse_loop.h"

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <linux/fuse.h>

#include "base/log.h"
#include "base/sync/spin_wait.h"
#include "caller_core.h"

namespace halvora::nfsmount {
namespace {

// A caller's next call comes within a few tens of microseconds of our
// answer, or after a trip of its own to the drive's server (a few hundred).
constexpr auto kSpin = std::chrono::microseconds(300);

CallerCore::Options CallerCoreOptions() {
  CallerCore::Options o;
  o.window = kSpin;
  o.stepping_aside = &StepAsideFromFuseReading;
  return o;
}

// The thread that sent a request and sleeps until it is answered, or 0 for
// one nobody waits on (a close's RELEASE, FORGET, INTERRUPT): an answer to
// those is better not held for a keeper whose core its caller still runs on.
uint32_t WaitingCaller(const fuse_buf& buf) {
  if ((buf.flags & FUSE_BUF_IS_FD) != 0 || buf.size < sizeof(fuse_in_header)) return 0;
  fuse_in_header h;
  std::memcpy(&h, buf.mem, sizeof h);
  switch (h.opcode) {
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return 0;
    default:
      return h.pid;
  }
}

class Loop {
 public:
  Loop(fuse_session* se, unsigned max_threads) : se_(se), max_(max_threads < 1 ? 1 : max_threads) {
    ::sem_init(&ended_, 0, 0);
  }
  ~Loop() { ::sem_destroy(&ended_); }

  int Run() {
    {
      std::lock_guard lock(mu_);
      if (!Spawn()) return -1;
    }
    // Woken by the thread that sees the end, or (EINTR) by a signal whose
    // handler told the session to exit.
    while (!fuse_session_exited(se_)) {
      if (::sem_wait(&ended_) == 0) break;
    }
    std::vector<pthread_t> threads;
    {
      std::lock_guard lock(mu_);
      exiting_ = true;
      for (auto& w : workers_) {
        w->cv.notify_all();
        threads.push_back(w->tid);
      }
    }
    // A reader asleep in read() on a live mount (the session told to exit by
    // a signal) only leaves it cancelled; cancellation is allowed nowhere
    // else, so a thread running a request finishes it and then sees the end.
    for (pthread_t t : threads) ::pthread_cancel(t);
    for (pthread_t t : threads) ::pthread_join(t, nullptr);
    return failed_ ? -1 : 0;
  }

 public:
  struct Worker {
    Loop* loop = nullptr;
    pthread_t tid{};
    std::condition_variable cv;
    bool reads = false;  // the reader, or handed the reading
  };

 private:
  static void* Start(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    w->loop->Work(w);
    return nullptr;
  }

  // Starts a thread that reads first. Called with mu_ held.
  bool Spawn() {
    auto w = std::make_unique<Worker>();
    w->loop = this;
    w->reads = true;
    // Signals are the caller's thread's to take (see fuse_loop.h).
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    int err = ::pthread_create(&w->tid, nullptr, &Loop::Start, w.get());
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
      base::Logf("halvora-mount: cannot start a FUSE thread: %s", std::strerror(err));
      return false;
    }
    workers_.push_back(std::move(w));
    return true;
  }

  // Hands the reading on. Called with mu_ held.
  void HandOn() {
    if (!idle_.empty()) {
      Worker* next = idle_.back();  // idle the shortest time: its core is the warmest
      idle_.pop_back();
      next->reads = true;
      next->cv.notify_one();
      return;
    }
    if (workers_.size() < max_ && Spawn()) return;
    vacant_ = true;  // every thread is busy: the first to finish reads
  }

  void End(bool failed) {
    std::lock_guard lock(mu_);
    failed_ = failed_ || failed;
    if (!ended_posted_) {
      ended_posted_ = true;
      ::sem_post(&ended_);
    }
  }

  // Waits for a request for a moment, then sleeps in read(). Returns what
  // fuse_session_receive_buf does; 0 once the session is over.
  int Receive(fuse_buf* buf, base::SpinWait& spin) {
    const int fd = fuse_session_fd(se_);
    pollfd pfd{fd, POLLIN, 0};
    bool ready = spin.Spin([&] { return fuse_session_exited(se_) || ::poll(&pfd, 1, 0) != 0; });
    if (fuse_session_exited(se_)) return 0;
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    int res = fuse_session_receive_buf(se_, buf);
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (!ready) spin.Waited();
    return res;
  }

  void Work(Worker* me) {
    fuse_buf buf{};
    struct FreeBuf {
      fuse_buf* b;
      ~FreeBuf() { std::free(b->mem); }
    } free_buf{&buf};
    base::SpinWait spin(kSpin);
    t_worker = me;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!me->reads && vacant_) {
          vacant_ = false;
          me->reads = true;
        }
        if (!me->reads) {
          idle_.push_back(me);
          me->cv.wait(lock, [&] { return me->reads || exiting_; });
        }
        if (exiting_) return;
      }
      int res;
      do {
        res = Receive(&buf, spin);
      } while (res == -EINTR && !fuse_session_exited(se_));
      if (res <= 0) {
        // 0: unmounted (the read failed with ENODEV) or told to exit.
        if (res < 0) fuse_session_exit(se_);
        End(res < 0 && res != -EINTR);
        return;
      }
      // Still the reader while the request runs, until it is about to wait
      // (StepAside): most requests are answered before the caller's next.
      if (uint32_t caller = WaitingCaller(buf); caller != 0) callers_.Aim(caller);
      fuse_session_process_buf(se_, &buf);
      CallerCore::Clear();
    }
  }

 public:
  // Called by the thread running a request before it waits.
  void StepAside(Worker* me) {
    std::lock_guard lock(mu_);
    if (!me->reads || exiting_) return;
    me->reads = false;
    HandOn();
  }

  static thread_local Worker* t_worker;

  CallerCore& callers() { return callers_; }

 private:
  fuse_session* const se_;
  const size_t max_;
  CallerCore callers_{CallerCoreOptions()};
  sem_t ended_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // the last one went idle last
  bool vacant_ = false;
  bool exiting_ = false;
  bool failed_ = false;
  bool ended_posted_ = false;
};

thread_local Loop::Worker* Loop::t_worker = nullptr;

// libfuse's custom I/O hands us no pointer of our own (its userdata is the
// filesystem's), and a program runs one session.
std::atomic<CallerCore*> g_callers{nullptr};

ssize_t WriteAnswer(int fd, iovec* iov, int count, void*) {
  if (CallerCore* c = g_callers.load(std::memory_order_acquire)) return c->Write(fd, iov, count);
  return ::writev(fd, iov, count);
}

ssize_t ReadRequest(int fd, void* buf, size_t size, void*) { return ::read(fd, buf, size); }

}  // namespace

int RunFuseLoop(fuse_session* se, unsigned max_threads) {
  Loop loop(se, max_threads);
  static const fuse_custom_io io = [] {
    fuse_custom_io i{};
    i.writev = &WriteAnswer;
    i.read = &ReadRequest;
    return i;
  }();
  g_callers.store(&loop.callers(), std::memory_order_release);
  if (fuse_session_custom_io(se, &io, fuse_session_fd(se)) != 0) g_callers.store(nullptr);
  int rc = loop.Run();
  g_callers.store(nullptr, std::memory_order_release);
  return rc;
}

void StepAsideFromFuseReading() {
  if (Loop::Worker* w = Loop::t_worker; w != nullptr && w->reads) w->loop->StepAside(w);
}

}  // namespace halvora::nfsmount
