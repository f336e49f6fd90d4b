// A short busy wait before sleeping on a socket. A client that sends its next
// call a few tens of microseconds after our answer pays more for our thread's
// sleep and wake-up (an idle core to rouse, on a virtual machine an exit to
// the host) than for the wait itself: at one call in flight that wake-up was
// a third of each call's time. So the waiter tries for a moment before it
// sleeps, but only while the peer keeps answering inside that moment, and
// only when there are cores to spare: a peer that pauses longer costs one
// missed moment, then plain sleeps until it is quick again. On a machine
// whose cores are all busy a spin is worse than a sleep: the peer, woken
// onto the spinner's core or queued behind other work, waits out the whole
// moment, where a sleeper woken would have been run ahead of the busy ones.
#pragma once

#include <chrono>
#include <cstdint>

namespace halvora::base {

class SpinWait {
 public:
  using Clock = std::chrono::steady_clock;

  // window 0 never spins.
  explicit SpinWait(std::chrono::nanoseconds window) : window_(window), on_(window.count() > 0 && Worthwhile()) {}

  // Calls try_once until it returns true or the moment is over; false when
  // it never did (then the caller sleeps and reports the whole wait to
  // Waited).
  template <class Try>
  bool Spin(Try try_once) {
    started_ = Clock::now();
    if (!on_ || !SpareCores(started_)) return false;
    const auto until = started_ + window_;
    do {
      if (try_once()) return true;
    } while (Clock::now() < until);
    on_ = false;
    return false;
  }

  // After a sleep that followed Spin: spin again next time only if the peer
  // answered within the window after all (the wait counts from Spin's start).
  void Waited() { on_ = window_.count() > 0 && Clock::now() - started_ < window_ && Worthwhile(); }

  // Spinning only pays while another core can run the peer: never on
  // fewer than 4 cores (Worthwhile), and not while fewer than two of the
  // cores the process may run on were idle over the last 100 ms
  // (SpareCores).
  static bool Worthwhile();
  static bool SpareCores(Clock::time_point now);
  // Both at once, now: whether a waiter may hold a core at this moment.
  static bool MayHoldACore() { return Worthwhile() && SpareCores(Clock::now()); }

  // For tests: SpareCores answers `spare` while this lives.
  class ScopedSpareCores {
   public:
    explicit ScopedSpareCores(bool spare);
    ~ScopedSpareCores();
  };

 private:
  std::chrono::nanoseconds window_;
  bool on_;
  Clock::time_point started_{};
};

}  // namespace halvora::base
