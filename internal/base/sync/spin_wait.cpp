#include "base/sync/spin_wait.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>

namespace halvora::base {
namespace {

std::atomic<int> forced_spare{-1};  // -1: measured; 0/1: set by a test

// How many of the cores this process may run on sat idle over the last
// stretch, from the kernel's running totals of time spent in each state.
// Only those cores count: a daemon held to some of the machine's cores (by
// taskset, or a container's cpuset) whose own cores are all busy would
// otherwise see the others idle, spin, and keep the peer it waits for off
// the only cores that peer may use. Read at most every 100 ms, by whichever
// waiter first finds the figure stale; the others use the last one
// meanwhile.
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

  IdleCores() : online_(::sysconf(_SC_NPROCESSORS_ONLN)) {}

  void Refresh(int64_t at) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    next_.store(at + kEvery, std::memory_order_relaxed);
    // The process's cores, as its main thread has them: a thread of ours
    // may have been held to one core of its own. Asked each time, since
    // they can be changed while it runs; none when they cannot be had,
    // and then the whole machine's figure serves.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(::getpid(), sizeof allowed, &allowed) != 0) CPU_ZERO(&allowed);
    const bool known = CPU_COUNT(&allowed) > 0;
    uint64_t idle = 0, total = 0;
    int cores = 0;
    if (!Read(known ? &allowed : nullptr, &idle, &total, &cores)) return;  // no figures: spin as on cores alone
    // A change of cores starts the count over: the totals cover others.
    if (CPU_EQUAL(&allowed, &last_allowed_) && total > last_total_ && idle >= last_idle_ && last_total_ != 0) {
      const double idle_cores = static_cast<double>(idle - last_idle_) / static_cast<double>(total - last_total_) *
                                static_cast<double>(cores);
      // A spinning waiter and the peer it waits for need a core each; with
      // fewer idle than that, the peer would queue behind someone's work
      // (perhaps our own spin) where a sleeper woken would have gone first.
      spare_.store(idle_cores >= 2.0, std::memory_order_relaxed);
    }
    last_idle_ = idle;
    last_total_ = total;
    last_allowed_ = allowed;
  }

  // From /proc/stat: its first line, "cpu  user nice system idle iowait irq
  // softirq steal ...", is the whole machine's, in clock ticks; then a line
  // "cpuN ..." for each core. Idle and iowait are idle time. Sums the lines
  // of the cores in `allowed` (the whole machine's line when that is every
  // core or unknown) and counts the cores summed.
  bool Read(const cpu_set_t* allowed, uint64_t* idle, uint64_t* total, int* cores) {
    // Opened on first use, and again later if the process was out of
    // descriptors then.
    if (fd_ < 0) fd_ = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    const bool whole = allowed == nullptr || CPU_COUNT(allowed) >= online_;
    // A core's line is under 200 bytes; the lines after them are not needed.
    buf_.resize(static_cast<size_t>(whole ? 1 : online_ + 1) * 200 + 256);
    ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), 0);
    if (n <= 4) return false;
    std::string_view text(buf_.data(), static_cast<size_t>(n));
    *cores = 0;
    while (!text.empty()) {
      const size_t eol = text.find('\n');
      // A line cut off by the buffer's end has no figures to trust.
      if (eol == std::string_view::npos) break;
      std::string_view line = text.substr(0, eol);
      text.remove_prefix(eol + 1);
      if (!line.starts_with("cpu")) break;
      line.remove_prefix(3);
      const bool machine = line.starts_with(' ');
      if (whole != machine) continue;
      if (!machine) {
        int cpu = -1;
        auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), cpu);
        if (ec != std::errc() || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, allowed)) continue;
        line.remove_prefix(static_cast<size_t>(next - line.data()));
      }
      if (!AddFields(line, idle, total)) return false;
      *cores += machine ? static_cast<int>(online_) : 1;
      if (machine) break;
    }
    // Every core asked for, or none: a sum over some of them would not
    // compare with the last one.
    return whole ? *cores > 0 : *cores == CPU_COUNT(allowed);
  }

  static bool AddFields(std::string_view line, uint64_t* idle, uint64_t* total) {
    const char* p = line.data();
    const char* end = p + line.size();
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

  const long online_;
  int fd_ = -1;  // under mu_, as is buf_
  std::string buf_;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> spare_{true};
  std::mutex mu_;
  uint64_t last_idle_ = 0;
  uint64_t last_total_ = 0;
  cpu_set_t last_allowed_{};  // none when they were not known
};

}  // namespace

bool SpinWait::Worthwhile() {
  // Counted once: the process's cores do not change under it in practice,
  // and a wrong answer costs only speed.
  static const bool worthwhile = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The process's, not the calling thread's: a thread held to one core
    // of its own may be the first to ask.
    if (sched_getaffinity(::getpid(), sizeof(set), &set) != 0) return false;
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
