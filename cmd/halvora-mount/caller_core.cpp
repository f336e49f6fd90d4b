// Keepers on the callers' cores (see caller_core.h).
#include "caller_core.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/sync/futex.h"
#include "base/sync/spin_wait.h"

namespace halvora::nfsmount {
namespace {

using Clock = std::chrono::steady_clock;

enum Phase : int {
  kFree,     // no answer in hand
  kClaimed,  // a building thread is filling it in
  kPosted,   // waiting for the keeper
  kTaken,    // the keeper is writing it
  kDone,     // written; result and err hold what writev said
};

// How long a keeper's caller may keep it from finishing a write it took
// (the caller, woken by that write, runs first) before the building thread
// stops holding up the reading of the next requests.
constexpr auto kLongWrite = std::chrono::microseconds(100);

// A thread's answers whose reads go ahead of the current request's are of
// no use once the request is over, so a request's target lives in a
// thread-local set by Aim and cleared by Clear.
thread_local void* t_target = nullptr;

int64_t Now() { return Clock::now().time_since_epoch().count(); }




}  // namespace

// The "processor" field (39th) of /proc/<tid>/stat: for a thread asleep in
// a FUSE call, the core it will wake on if nothing else runs there.
int LastCoreOf(uint32_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", tid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // The command name (field 2) may hold spaces and parentheses: fields are
  // counted from the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return -1;
  p += 2;  // field 3
  for (int field = 3; field < 39; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return -1;
    ++p;
  }
  char* end = nullptr;
  long core = std::strtol(p, &end, 10);
  if (end == p || core < 0) return -1;
  return static_cast<int>(core);
}

namespace {

CallerCore::Options WithDefaults(CallerCore::Options o) {
  if (!o.core_of) o.core_of = &LastCoreOf;
  if (!o.spare_cores) {
    o.spare_cores = &base::SpinWait::MayHoldACore;
  }
  if (!o.write) o.write = [](int fd, const iovec* iov, int count) { return ::writev(fd, iov, count); };
  return o;
}

}  // namespace

struct CallerCore::Keeper {
  int core = 0;
  // What the thread uses, kept alive by it: a keeper at idle priority on a
  // busy machine may not run again for a long time, so it is let go, not
  // waited for.
  std::function<ssize_t(int, const iovec*, int)> write;
  std::atomic<bool> stopping{false};
  std::atomic<bool> dead{false};     // could not be held on its core
  std::atomic<bool> spinning{false};
  std::atomic<int64_t> until{0};     // spins until then (steady clock)
  std::atomic<uint32_t> asleep{0};   // futex word: 1 while asleep
  std::atomic<int> phase{kFree};
  // The answer in hand, owned by the building thread, which waits while the
  // keeper writes it.
  int fd = -1;
  const iovec* iov = nullptr;
  int count = 0;
  ssize_t result = 0;
  int err = 0;
};

// Where callers run, looked up off the path of any answer: reading a
// thread's /proc/<tid>/stat can block on locks its process holds (it did
// here for a process in the middle of an exec), and that process may be
// waiting for this very answer.
struct CallerCore::Finder {
  struct Seen {
    uint32_t tid = 0;
    int core = -1;
    Clock::time_point at;
  };
  std::function<int(uint32_t)> core_of;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen = std::vector<Seen>(64);
  uint32_t want = 0;  // the thread to look up next
  bool started = false;
  bool stopping = false;

  static void Run(const std::shared_ptr<Finder>& f) {
    std::unique_lock lock(f->mu);
    for (;;) {
      f->cv.wait(lock, [&] { return f->want != 0 || f->stopping; });
      if (f->stopping) return;
      const uint32_t tid = f->want;
      lock.unlock();
      const int core = f->core_of(tid);
      lock.lock();
      f->seen[tid % f->seen.size()] = Seen{tid, core, Clock::now()};
      if (f->want == tid) f->want = 0;
    }
  }
};

CallerCore::CallerCore() : CallerCore(Options{}) {}

CallerCore::CallerCore(Options opts)
    : opts_(WithDefaults(std::move(opts))),
      cores_(static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF))),
      finder_(std::make_shared<Finder>()) {
  finder_->core_of = opts_.core_of;
  keepers_.resize(cores_ > 0 ? static_cast<size_t>(cores_) : 0);
}

CallerCore::~CallerCore() {
  stopping_.store(true);
  {
    std::lock_guard lock(finder_->mu);
    finder_->stopping = true;
    finder_->cv.notify_all();
  }
  std::lock_guard lock(mu_);
  for (auto& k : keepers_) {
    if (!k) continue;
    k->stopping.store(true);
    k->until.store(0);
    if (k->asleep.exchange(0) == 1) base::FutexWake(&k->asleep);
  }
}

void CallerCore::Aim(uint32_t tid) {
  t_target = nullptr;
  if (tid == 0 || cores_ < 2 || !opts_.spare_cores()) return;
  Keeper* k = KeeperFor(CoreOf(tid));
  if (k == nullptr) return;
  k->until.store(Now() + std::chrono::duration_cast<Clock::duration>(opts_.window).count());
  if (k->asleep.exchange(0) == 1) base::FutexWake(&k->asleep);
  t_target = k;
}

void CallerCore::Clear() { t_target = nullptr; }

ssize_t CallerCore::Write(int fd, const iovec* iov, int count) {
  auto* k = static_cast<Keeper*>(t_target);
  // A keeper not yet spinning would take longer to wake than the answer
  // takes to write: the first request of a burst goes out directly.
  if (k != nullptr && k->spinning.load(std::memory_order_acquire)) {
    int expect = kFree;
    if (k->phase.compare_exchange_strong(expect, kClaimed, std::memory_order_acquire)) {
      k->fd = fd;
      k->iov = iov;
      k->count = count;
      k->phase.store(kPosted, std::memory_order_release);
      const int64_t start = Now();
      const int64_t pickup = std::chrono::duration_cast<Clock::duration>(opts_.pickup).count();
      const int64_t long_write = std::chrono::duration_cast<Clock::duration>(kLongWrite).count();
      bool stepped_aside = false;
      for (;;) {
        int phase = k->phase.load(std::memory_order_acquire);
        if (phase == kDone) {
          ssize_t r = k->result;
          int err = k->err;
          k->phase.store(kFree, std::memory_order_release);
          by_keepers_.fetch_add(1, std::memory_order_relaxed);
          if (r < 0) errno = err;
          return r;
        }
        const int64_t waited = Now() - start;
        if (phase == kPosted && waited > pickup) {
          // Something else runs on that core: take the answer back.
          expect = kPosted;
          if (k->phase.compare_exchange_strong(expect, kFree, std::memory_order_acq_rel)) break;
          continue;
        }
        if (phase == kTaken && waited > long_write) {
          // The write is done; the keeper has yet to say so because the
          // caller it woke runs first on that core. Let other threads read
          // meanwhile, and stop burning a core on it.
          if (!stepped_aside && opts_.stepping_aside) opts_.stepping_aside();
          stepped_aside = true;
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          continue;
        }
        base::CpuPause();
      }
    }
  }
  return opts_.write(fd, iov, count);
}

int CallerCore::CoreOf(uint32_t tid) {
  // A caller making call after call stays on its core (that is the point),
  // so its core is looked up again only every few milliseconds, and the
  // last figure serves meanwhile; one much older is no guide.
  constexpr auto kFresh = std::chrono::milliseconds(2);
  constexpr auto kUsable = std::chrono::milliseconds(50);
  Finder& f = *finder_;
  const auto now = Clock::now();
  std::lock_guard lock(f.mu);
  const Finder::Seen& s = f.seen[tid % f.seen.size()];
  const bool known = s.tid == tid && now - s.at < kUsable;
  if (!(known && now - s.at < kFresh) && f.want == 0) {
    f.want = tid;
    if (!f.started) {
      try {
        std::thread([f = finder_] { Finder::Run(f); }).detach();
        f.started = true;
      } catch (const std::system_error&) {
        f.want = 0;
      }
    }
    f.cv.notify_one();
  }
  return known ? s.core : -1;
}

CallerCore::Keeper* CallerCore::KeeperFor(int core) {
  if (core < 0 || core >= cores_ || stopping_.load()) return nullptr;
  std::lock_guard lock(mu_);
  auto& slot = keepers_[static_cast<size_t>(core)];
  if (!slot) {
    slot = std::make_shared<Keeper>();
    slot->core = core;
    slot->write = opts_.write;
    try {
      std::thread([k = slot] { Keep(*k); }).detach();
    } catch (const std::system_error&) {
      slot->dead.store(true);
    }
  }
  return slot->dead.load() ? nullptr : slot.get();
}

void CallerCore::Keep(Keeper& keeper) {
  Keeper* k = &keeper;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(k->core, &set);
  sched_param idle{};
  // Only on its core is a keeper of any use, and only at idle priority is
  // it harmless there.
  if (::sched_setaffinity(0, sizeof set, &set) != 0 || ::sched_setscheduler(0, SCHED_IDLE, &idle) != 0) {
    k->dead.store(true);
    return;
  }
  while (!k->stopping.load(std::memory_order_relaxed)) {
    k->spinning.store(true, std::memory_order_release);
    while (Now() < k->until.load(std::memory_order_relaxed)) {
      if (k->phase.load(std::memory_order_acquire) == kPosted) {
        int expect = kPosted;
        if (k->phase.compare_exchange_strong(expect, kTaken, std::memory_order_acq_rel)) {
          ssize_t r = k->write(k->fd, k->iov, k->count);
          k->err = r < 0 ? errno : 0;
          k->result = r;
          k->phase.store(kDone, std::memory_order_release);
        }
      }
      base::CpuPause();
    }
    k->spinning.store(false, std::memory_order_release);
    // Asleep until aimed at again; an Aim between the end of the spin and
    // here is seen either by us (its until) or by it (our asleep).
    k->asleep.store(1);
    if (k->stopping.load() || Now() < k->until.load()) {
      k->asleep.store(0);
      continue;
    }
    base::FutexWait(&k->asleep, 1);
  }
}

}  // namespace halvora::nfsmount
