// The writes-settled timer: one pending deadline that every write pushes
// back, and one thread that waits for it. A burst of writes to any number of
// files ends in a single call of the action, a fixed delay after the last
// write, however many writes came before it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace halvora::base {

class SettleTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // action runs on the timer's own thread and must not block for long.
  SettleTimer(Clock::duration delay, std::function<void()> action);
  // Waits for a running action to return; a pending deadline is dropped.
  ~SettleTimer();
  SettleTimer(const SettleTimer&) = delete;
  SettleTimer& operator=(const SettleTimer&) = delete;

  // Starts the wait again from now (the thread is started on first use).
  void Restart();
  // Drops the pending deadline, if any.
  void Stop();
  bool Pending() const;

 private:
  void Run(std::stop_token stop);

  const Clock::duration delay_;
  const std::function<void()> action_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> deadline_;
  std::jthread thread_;  // last member: stopped and joined before the rest goes
};

}  // namespace halvora::base
