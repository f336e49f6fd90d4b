// The keeper of a connection's replies (see reply_keeper.h).
#include "nfs3/reply_keeper.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/sync/futex.h"
#include "base/sync/spin_wait.h"

namespace halvora::nfs3 {
namespace {

using Clock = std::chrono::steady_clock;

enum Phase : uint32_t {
  kFree,    // no reply in hand
  kPosted,  // waiting for the keeper
  kTaken,   // the keeper is sending it
  kDone,    // sent; result and err say how
};

int64_t Now() { return Clock::now().time_since_epoch().count(); }

int64_t Ticks(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Clock::duration>(d).count(); }




ReplyKeeper::Options WithDefaults(ReplyKeeper::Options o) {
  if (!o.spare_cores) {
    o.spare_cores = &base::SpinWait::MayHoldACore;
  }
  if (!o.current_core) o.current_core = [] { return ::sched_getcpu(); };
  if (!o.send) {
    o.send = [](int fd, const char* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); };
  }
  return o;
}

}  // namespace

// Shared by the reader and the keeper's thread, which is let go rather than
// joined: at idle priority on a busy core it may not run again for a long
// time, and nothing of the connection waits for it.
struct ReplyKeeper::State {
  int fd = -1;
  Options opts;
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> dead{false};  // could not be held on a core
  std::atomic<int> core{-1};      // where it is held
  std::atomic<int> want_core{-1}; // where the reader wants it
  std::atomic<int64_t> until{0};  // works until then (steady clock)
  std::atomic<uint32_t> asleep{0};
  std::atomic<uint32_t> phase{kFree};
  std::atomic<uint32_t> ready{0};  // futex word the reader parks on
  std::atomic<bool> watching{false};
  std::atomic<uint64_t> sent_by_keeper{0};
  std::atomic<int64_t> taken_at{0};  // when the keeper took the last reply
  // The reply in hand, the reader's, which stays parked while it is used.
  const char* data = nullptr;
  size_t size = 0;
  ssize_t result = 0;
  int err = 0;
  // The reader's own: whether it is held on the keeper's core, and the
  // cores it may run on otherwise.
  bool reader_held = false;
  cpu_set_t reader_cores{};
  int64_t rest_until = 0;  // no keeper until then: it was slow to pick up

  void Wake() {
    if (asleep.exchange(0) == 1) base::FutexWake(&asleep);
  }

  static void Run(const std::shared_ptr<State>& self);
};

void ReplyKeeper::State::Run(const std::shared_ptr<State>& self) {
  State& k = *self;
  sched_param idle{};
  // Only at idle priority is a thread spinning on another's core harmless.
  if (::sched_setscheduler(0, SCHED_IDLE, &idle) != 0) {
    k.dead.store(true);
    return;
  }
  while (!k.stopping.load(std::memory_order_relaxed)) {
    if (int want = k.want_core.load(); want != k.core.load()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(want, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        k.dead.store(true);
        return;
      }
      k.core.store(want);
    }
    while (Now() < k.until.load(std::memory_order_relaxed) && !k.stopping.load(std::memory_order_relaxed)) {
      if (k.want_core.load(std::memory_order_relaxed) != k.core.load(std::memory_order_relaxed)) break;
      // Taken only as seen posted: the hook (tests holding the keeper back)
      // then always stands between a post and its taking, even when this
      // thread was stopped between the two.
      uint32_t expect = k.phase.load(std::memory_order_acquire);
      if (expect == kPosted && k.opts.before_taking) k.opts.before_taking();
      if (expect == kPosted && k.phase.compare_exchange_strong(expect, kTaken, std::memory_order_acq_rel)) {
        k.taken_at.store(Now(), std::memory_order_relaxed);
        ssize_t r;
        do {
          r = k.opts.send(k.fd, k.data, k.size);
        } while (r < 0 && errno == EINTR);
        k.err = r < 0 ? errno : 0;
        k.result = r;
        k.sent_by_keeper.fetch_add(1, std::memory_order_relaxed);
        k.phase.store(kDone, std::memory_order_release);
      }
      if (k.watching.load(std::memory_order_acquire) && k.phase.load(std::memory_order_acquire) == kDone) {
        pollfd p{k.fd, POLLIN, 0};
        // Anything but "nothing yet" is the reader's to see: a call, the
        // end of the stream, an error.
        if (::poll(&p, 1, 0) != 0) {
          k.watching.store(false, std::memory_order_relaxed);
          k.ready.store(1, std::memory_order_release);
          base::FutexWake(&k.ready);
        }
      }
      base::CpuPause();
    }
    // Asleep until the reader needs it again; a request between the end of
    // the loop and here is seen either by us (its until) or by it (asleep).
    k.asleep.store(1);
    if (k.stopping.load() || Now() < k.until.load() || k.want_core.load() != k.core.load()) {
      k.asleep.store(0);
      continue;
    }
    base::FutexWait(&k.asleep, 1);
  }
}

ReplyKeeper::ReplyKeeper(int fd, Options opts) : s_(std::make_shared<State>()) {
  s_->fd = fd;
  s_->opts = WithDefaults(std::move(opts));
}

namespace {

// While a keeper serves it the reader stays on its core: woken by a timer
// while the client runs there, it would otherwise be moved to an idle core,
// and the keeper would have to follow. Let go as soon as the keeper does
// not serve it, so that other work on that core cannot hold it up.
void HoldReader(bool hold, int core, bool& held, cpu_set_t& saved) {
  if (hold == held) return;
  if (hold) {
    if (::pthread_getaffinity_np(::pthread_self(), sizeof saved, &saved) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0) held = true;
    return;
  }
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof saved, &saved);
  held = false;
}

}  // namespace

ReplyKeeper::~ReplyKeeper() {
  HoldReader(false, -1, s_->reader_held, s_->reader_cores);
  s_->stopping.store(true);
  s_->until.store(0);
  s_->Wake();
}

uint64_t ReplyKeeper::sent_by_keeper() const { return s_->sent_by_keeper.load(); }

ReplyKeeper::Outcome ReplyKeeper::SendAndWatch(const char* data, size_t size) {
  State& k = *s_;
  auto not_taken = [&] {
    HoldReader(false, -1, k.reader_held, k.reader_cores);
    return Outcome{};
  };
  const int64_t now = Now();
  if (k.dead.load() || now < k.rest_until || !k.opts.spare_cores()) return not_taken();
  const int core = k.opts.current_core();
  if (core < 0) return not_taken();
  const int64_t park_until = now + Ticks(k.opts.park);
  k.until.store(park_until);
  if (!k.started.load()) {
    k.want_core.store(core);
    try {
      std::thread([self = s_] { State::Run(self); }).detach();
      k.started.store(true);
    } catch (const std::system_error&) {
      k.dead.store(true);
    }
    return not_taken();  // on its way: the next reply
  }
  if (k.want_core.load() != core) {
    // The reader was moved: the keeper follows, for the next reply.
    k.want_core.store(core);
    k.Wake();
    return not_taken();
  }
  k.Wake();
  if (k.core.load() != core) return not_taken();
  HoldReader(true, core, k.reader_held, k.reader_cores);

  k.data = data;
  k.size = size;
  k.ready.store(0, std::memory_order_relaxed);
  k.watching.store(true, std::memory_order_release);
  k.phase.store(kPosted, std::memory_order_release);
  // Parked, this core is the keeper's: it sends, the client runs here, and
  // the keeper wakes us when the client's next call has come.
  for (;;) {
    const int64_t t = Now();
    const uint32_t phase = k.phase.load(std::memory_order_acquire);
    if (phase == kPosted && t >= park_until) {
      uint32_t expect = kPosted;
      if (k.phase.compare_exchange_strong(expect, kFree, std::memory_order_acq_rel)) {
        // Other work holds the core: the reply goes out as before, and so
        // do the next ones for a while.
        k.watching.store(false);
        k.rest_until = t + Ticks(k.opts.rest);
        return not_taken();
      }
      continue;
    }
    if (phase == kDone && (k.ready.load(std::memory_order_acquire) == 1 || t >= park_until)) break;
    if (park_until > t) {
      base::FutexWait(&k.ready, 0,
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(park_until - t)).count());
    } else {
      std::this_thread::yield();  // the keeper is finishing its send
    }
  }
  k.watching.store(false, std::memory_order_relaxed);
  Outcome out{true, k.result, k.err};
  k.phase.store(kFree, std::memory_order_release);
  if (k.taken_at.load(std::memory_order_relaxed) - now > Ticks(k.opts.slow_pickup)) {
    k.rest_until = Now() + Ticks(k.opts.rest);
  }
  // A client quiet for the whole park: the reader goes back to the socket.
  if (k.ready.load() != 1 || Now() < k.rest_until) HoldReader(false, -1, k.reader_held, k.reader_cores);
  return out;
}

}  // namespace halvora::nfs3
