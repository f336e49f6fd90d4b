#include "base/sync/spin_wait.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string_view>

namespace halvora::base {
namespace {

std::atomic<int> forced_spare{-1};  // -1: measured; 0/1: set by a test

// How many of the machine's cores sat idle over the last stretch, from the
// kernel's running totals of time spent in each state. Read at most every
// 100 ms, by whichever waiter first finds the figure stale; the others use
// the last one meanwhile.
class IdleCores {
 public:
  static IdleCores& Get() {
    static IdleCores* cores = new IdleCores;  // used by threads that outlive main
    return *cores;
  }

  bool Spare(SpinWait::Clock::time_point now) {
    const int64_t at = now.time_since_epoch().count();
    if (at >= next_.load(std::memory_order_relaxed)) Refresh(at);
    return spare_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t kEvery = std::chrono::nanoseconds(std::chrono::milliseconds(100)).count();

  IdleCores() : cpus_(::sysconf(_SC_NPROCESSORS_ONLN)) {}

  void Refresh(int64_t at) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    next_.store(at + kEvery, std::memory_order_relaxed);
    uint64_t idle = 0, total = 0;
    if (!Read(&idle, &total)) return;  // no figures: spin as on cores alone
    if (total > last_total_ && last_total_ != 0) {
      const double idle_cores = static_cast<double>(idle - last_idle_) / static_cast<double>(total - last_total_) *
                                static_cast<double>(cpus_);
      // A spinning waiter and the peer it waits for need a core each; with
      // fewer idle than that, the peer would queue behind someone's work
      // (perhaps our own spin) where a sleeper woken would have gone first.
      spare_.store(idle_cores >= 2.0, std::memory_order_relaxed);
    }
    last_idle_ = idle;
    last_total_ = total;
  }

  // The first line of /proc/stat: "cpu  user nice system idle iowait irq
  // softirq steal ..." in clock ticks; idle and iowait are idle time.
  bool Read(uint64_t* idle, uint64_t* total) {
    // Opened on first use, and again later if the process was out of
    // descriptors then.
    if (fd_ < 0) fd_ = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    char buf[256];
    ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    if (n <= 4 || std::string_view(buf, 4) != "cpu ") return false;
    const char* p = buf + 4;
    const char* end = buf + n;
    for (int field = 0; field < 8; ++field) {
      while (p < end && *p == ' ') ++p;
      uint64_t v = 0;
      auto [next, ec] = std::from_chars(p, end, v);
      if (ec != std::errc()) return false;
      p = next;
      *total += v;
      if (field == 3 || field == 4) *idle += v;
    }
    return true;
  }

  int fd_ = -1;  // under mu_
  const long cpus_;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> spare_{true};
  std::mutex mu_;
  uint64_t last_idle_ = 0;
  uint64_t last_total_ = 0;
};

}  // namespace

bool SpinWait::Worthwhile() {
  // Counted once: the process's cores do not change under it in practice,
  // and a wrong answer costs only speed.
  static const bool worthwhile = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
    return CPU_COUNT(&set) >= 4;
  }();
  return worthwhile;
}

bool SpinWait::SpareCores(Clock::time_point now) {
  if (int f = forced_spare.load(std::memory_order_relaxed); f >= 0) return f == 1;
  return IdleCores::Get().Spare(now);
}

SpinWait::ScopedSpareCores::ScopedSpareCores(bool spare) { forced_spare.store(spare ? 1 : 0); }
SpinWait::ScopedSpareCores::~ScopedSpareCores() { forced_spare.store(-1); }

}  // namespace halvora::base
