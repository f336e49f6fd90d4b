// One piece of work per key at a time, shared by everyone who asks for that
// key while it runs. The work runs on a thread of its own, so each caller
// waits under its own context: a caller that is cancelled or runs out of
// time leaves with that error while the others keep waiting, and the work
// itself is stopped only when nobody is left to want its result.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/sync/task_group.h"

namespace halvora::base {

class SharedCalls {
 public:
  using Fn = std::function<base::Status(const base::Context&)>;

  SharedCalls() = default;
  // Stops every running call and waits for its thread.
  ~SharedCalls() { tasks_.StopAndWait(); }

  // Runs fn for key, or joins the run already under way (fn is then
  // unused). *joined tells which, when given.
  base::Status Do(const base::Context& ctx, const std::string& key, Fn fn, bool* joined = nullptr);

  // Calls under way, and callers waiting on one key's call (for tests and
  // diagnostics).
  size_t InFlight() const;
  int Waiters(const std::string& key) const;

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Status result;
    int waiters = 0;
    std::stop_source stop;
  };

  void Leave(const std::string& key, const std::shared_ptr<Flight>& f);

  mutable std::mutex mu_;  // taken before any Flight::mu
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  TaskGroup tasks_;  // last: its threads use the members above
};

}  // namespace halvora::base
