// Places for dashboard requests by kind; see lanes.h.
#include "server/http/lanes.h"

#include "server/http/socket_stream.h"

namespace halvora::server {

// A zero limit for the general, reserved or upload lane becomes 1, so each of those lanes can
// always run at least one request; the stream limit is kept as given, so 0 refuses every stream.
Lanes::Lanes(Limits limits, Start start) : start_(std::move(start)) {
  q_[static_cast<size_t>(Lane::kGeneral)].limit = limits.general == 0 ? 1 : limits.general;
  q_[static_cast<size_t>(Lane::kReserved)].limit = limits.reserved == 0 ? 1 : limits.reserved;
  q_[static_cast<size_t>(Lane::kStream)].limit = limits.streams;
  q_[static_cast<size_t>(Lane::kUpload)].limit = limits.uploads == 0 ? 1 : limits.uploads;
}

bool Lanes::Admit(Lane lane, std::shared_ptr<Connection> c, bool wait) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    Queue& q = q_[static_cast<size_t>(lane)];
    // A full lane queues the connection and still returns true; its start_ call happens later,
    // from Done, when a place is handed on.
    if (q.inUse >= q.limit) {
      if (!wait) return false;
      q.waiting.push_back(std::move(c));
      return true;
    }
    ++q.inUse;
  }
  // start_ runs after mu_ is released, so a start that calls Done before returning does not
  // deadlock on the non-recursive mutex.
  start_(lane, std::move(c));
  return true;
}

void Lanes::Done(Lane lane) {
  std::shared_ptr<Connection> next;
  {
    std::lock_guard lock(mu_);
    Queue& q = q_[static_cast<size_t>(lane)];
    // After Stop the queues are empty and stay so, so each later Done only gives its place back.
    if (q.waiting.empty() || stopped_) {
      --q.inUse;
      return;
    }
    // The place passes on without ever being free.
    next = std::move(q.waiting.front());
    q.waiting.pop_front();
  }
  start_(lane, std::move(next));
}

void Lanes::Stop() {
  // Declared before the lock guard so it is destroyed after mu_ is unlocked: the last references
  // to the queued connections are released outside the lock.
  std::array<std::deque<std::shared_ptr<Connection>>, 4> dropped;
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (size_t i = 0; i < q_.size(); ++i) dropped[i].swap(q_[i].waiting);
}

size_t Lanes::InUse(Lane lane) const {
  std::lock_guard lock(mu_);
  return q_[static_cast<size_t>(lane)].inUse;
}

}  // namespace halvora::server
