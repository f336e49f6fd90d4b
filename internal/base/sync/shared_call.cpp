/*
 * Runs one piece of work per key on a task-group thread and lets every caller asking for that key
 * meanwhile wait on the same Flight. Do finds or makes the key's Flight under mu_, counts itself a
 * waiter, starts the work only when it made the Flight, then waits for the result or its own
 * context's end. Locks go mu_ first, then Flight::mu.
 */
#include "base/sync/shared_call.h"

#include <stop_token>

namespace halvora::base {

namespace {

// A wait that ended without a result ended by cancel or deadline; when both hold, the cancel is
// reported.
base::Error LeftEarly(const base::Context& ctx) {
  if (ctx.Cancelled()) return base::Error("context canceled", base::ErrorKind::kCancelled);
  return base::Error("context deadline exceeded", base::ErrorKind::kTimeout);
}

}  // namespace

base::Status SharedCalls::Do(const base::Context& ctx, const std::string& key, Fn fn, bool* joined) {
  std::shared_ptr<Flight> f;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      f = it->second;
    } else {
      f = std::make_shared<Flight>();
      flights_.emplace(key, f);
      started = true;
    }
    // The waiter is counted before mu_ is let go, so a Leave by the last other waiter cannot stop
    // a run this caller has just joined.
    std::lock_guard fl(f->mu);
    ++f->waiters;
  }
  if (joined) *joined = !started;

  if (started) {
    bool ok = tasks_.Go([this, key, f, fn = std::move(fn)](std::stop_token group) {
      std::stop_callback forward(group, [f] { f->stop.request_stop(); });
      base::Context work;
      work.stop = f->stop.get_token();
      base::Status r = fn(work);
      {
        std::lock_guard lock(mu_);
        auto it = flights_.find(key);
        // Erased only if the entry is still this Flight: Leave may have dropped it, and a later
        // caller may have put a fresh Flight under the same key.
        if (it != flights_.end() && it->second == f) flights_.erase(it);
        std::lock_guard fl(f->mu);
        f->result = std::move(r);
        f->done = true;
      }
      f->cv.notify_all();
    });
    if (!ok) {
      std::lock_guard lock(mu_);
      flights_.erase(key);
      return base::Fail("shutting down", base::ErrorKind::kCancelled);
    }
  }

  {
    // Made before f->mu is taken: a context already cancelled runs the
    // callback at once, in this thread.
    std::stop_callback wake(ctx.stop, [f] {
      std::lock_guard l(f->mu);
      f->cv.notify_all();
    });
    std::unique_lock fl(f->mu);
    auto finished = [&] { return f->done || ctx.Cancelled(); };
    if (ctx.deadline) {
      // At the deadline this returns with done still false, and the caller falls through to Leave
      // as a timeout.
      f->cv.wait_until(fl, *ctx.deadline, finished);
    } else {
      f->cv.wait(fl, finished);
    }
    if (f->done) {
      --f->waiters;
      return f->result;
    }
  }
  Leave(key, f);
  return base::Fail(LeftEarly(ctx));
}

void SharedCalls::Leave(const std::string& key, const std::shared_ptr<Flight>& f) {
  std::lock_guard lock(mu_);
  std::lock_guard fl(f->mu);
  if (--f->waiters > 0 || f->done) return;
  // Nobody wants the result any more: stop the work, and let the next
  // caller start afresh instead of joining a run that is being stopped.
  f->stop.request_stop();
  auto it = flights_.find(key);
  if (it != flights_.end() && it->second == f) flights_.erase(it);
}

size_t SharedCalls::InFlight() const {
  std::lock_guard lock(mu_);
  return flights_.size();
}

int SharedCalls::Waiters(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = flights_.find(key);
  if (it == flights_.end()) return 0;
  std::lock_guard fl(it->second->mu);
  return it->second->waiters;
}

}  // namespace halvora::base
