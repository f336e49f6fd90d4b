// One waiting thread for the whole drive rather than one per write: writes
// arrive many times a second while a file is copied in, and each only moves
// the deadline.
#include "base/sync/settle_timer.h"

namespace halvora::base {

SettleTimer::SettleTimer(Clock::duration delay, std::function<void()> action)
    : delay_(delay), action_(std::move(action)) {}

SettleTimer::~SettleTimer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void SettleTimer::Restart() {
  bool idle;
  {
    std::lock_guard lock(mu_);
    idle = !deadline_;
    deadline_ = Clock::now() + delay_;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  // A later deadline needs no wake-up: the thread finds it when the earlier
  // one comes. Waking it on every write cost a context switch per request.
  if (idle) cv_.notify_all();
}

void SettleTimer::Stop() {
  {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }
  cv_.notify_all();
}

bool SettleTimer::Pending() const {
  std::lock_guard lock(mu_);
  return deadline_.has_value();
}

void SettleTimer::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!deadline_) {
      cv_.wait(lock, stop, [&] { return deadline_.has_value(); });
      continue;
    }
    auto until = *deadline_;
    // Woken early only by a stop or a dropped deadline; a deadline moved
    // later is found when the earlier one passes.
    if (cv_.wait_until(lock, stop, until, [&] { return !deadline_ || *deadline_ < until; })) continue;
    if (stop.stop_requested()) break;
    if (*deadline_ > Clock::now()) continue;
    deadline_.reset();
    lock.unlock();
    if (action_) action_();
    lock.lock();
  }
}

}  // namespace halvora::base
