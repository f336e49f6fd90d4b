// Cancellation and deadlines for work that may block: a stop token plus an
// optional deadline, passed by value like a Go context.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace halvora::base {

struct Context {
  using Clock = std::chrono::steady_clock;

  std::stop_token stop;
  std::optional<Clock::time_point> deadline;

  static Context Background() { return {}; }

  Context WithTimeout(Clock::duration d) const {
    Context c = *this;
    auto t = Clock::now() + d;
    if (!c.deadline || t < *c.deadline) c.deadline = t;
    return c;
  }
  Context WithStop(std::stop_token s) const {
    Context c = *this;
    c.stop = std::move(s);
    return c;
  }

  bool Cancelled() const { return stop.stop_requested(); }
  bool Expired() const { return deadline && Clock::now() >= *deadline; }
  bool Done() const { return Cancelled() || Expired(); }
  // Time left before the deadline; nullopt when there is none.
  std::optional<Clock::duration> Remaining() const {
    if (!deadline) return std::nullopt;
    auto left = *deadline - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }
};

}  // namespace halvora::base
