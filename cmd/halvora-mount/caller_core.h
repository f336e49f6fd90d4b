// Answers a FUSE request from the core its caller sleeps on.
//
// A program that makes one call at a time (cp -a, git, a build tool's stat
// of a missing file) sleeps in the kernel while we answer, and its core goes
// idle. Our answer then wakes it from another core: an inter-processor
// interrupt, and on a machine whose idle cores halt (a virtual machine, or
// a deep C-state on real hardware) a halted core to bring back. Measured
// here that is 36 µs of a 65 µs fchmod through the drive, and 20 µs even
// when the caller's core is kept busy, against 0.2 µs for a wake-up from
// the caller's own core.
//
// So each core the callers run on gets a keeper: a thread held on that core
// at idle priority (SCHED_IDLE), which spins for a moment after each request
// from there and writes our answer to /dev/fuse when the thread that built
// it hands it over. The caller is then woken on its own core, which is
// awake, and takes it at once from the keeper: the scheduler gives any
// ordinary thread a core over an idle-priority one, and places a waking
// thread on its last core when only such a thread runs there, so the
// caller is not moved away either.
//
// The keeper never delays an answer: the building thread hands it over only
// while the keeper is spinning, takes it back if the keeper has not picked
// it up within a few microseconds (another program's work came first on
// that core), and otherwise writes it itself, as before. Keepers spin only
// while the machine has cores to spare (base::SpinWait's test), for the
// same window as the FUSE reader's own spin, and sleep otherwise.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace halvora::nfsmount {

// The core thread tid ran on last (/proc/<tid>/stat), or -1.
int LastCoreOf(uint32_t tid);

class CallerCore {
 public:
  struct Options {
    // How long a keeper spins after a request from its core.
    std::chrono::nanoseconds window = std::chrono::microseconds(300);
    // How long the building thread waits for a spinning keeper to pick an
    // answer up before it writes the answer itself.
    std::chrono::nanoseconds pickup = std::chrono::microseconds(20);
    // The core a thread last ran on, or -1 (/proc/<tid>/stat by default).
    // Asked on a thread of its own: it may block for as long as the caller
    // holds its own locks, which may be until we answer it.
    std::function<int(uint32_t tid)> core_of;
    // Whether keepers may spin now (base::SpinWait's test by default).
    std::function<bool()> spare_cores;
    // Writes an answer (::writev by default); -1 with errno on failure.
    std::function<ssize_t(int fd, const iovec* iov, int count)> write;
    // Called once when an answer's keeper is slow to report its write done,
    // so that other threads read the next requests meanwhile.
    std::function<void()> stepping_aside;
  };

  CallerCore();
  explicit CallerCore(Options opts);
  ~CallerCore();
  CallerCore(const CallerCore&) = delete;
  CallerCore& operator=(const CallerCore&) = delete;

  // Before running a request from thread tid: wakes the keeper of the
  // caller's core and makes it this thread's target for the answer.
  void Aim(uint32_t tid);
  // After the request: this thread's answers go out directly again.
  static void Clear();

  // Writes an answer, through the target keeper when it is spinning (the
  // writev of libfuse's custom I/O). Returns what writev would.
  ssize_t Write(int fd, const iovec* iov, int count);

  // For tests: answers written by a keeper so far.
  uint64_t written_by_keepers() const { return by_keepers_.load(); }

 private:
  struct Keeper;

  int CoreOf(uint32_t tid);
  Keeper* KeeperFor(int core);
  static void Keep(Keeper& k);

  const Options opts_;
  const int cores_;
  struct Finder;
  std::mutex mu_;  // keepers_
  std::vector<std::shared_ptr<Keeper>> keepers_;
  std::shared_ptr<Finder> finder_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> by_keepers_{0};
};

}  // namespace halvora::nfsmount
