// A door for tests of concurrent code: callers wait at it until the test
// opens it, so a test decides exactly when a blocked operation may go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace halvora::base::testing {

// A caller whose context ends while it waits leaves with that error.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  Status Wait(const Context& ctx) {
    std::unique_lock l(mu_);
    while (!open_) {
      if (ctx.Cancelled()) return Fail("context canceled", ErrorKind::kCancelled);
      cv_.wait_for(l, std::chrono::milliseconds(1));
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace halvora::base::testing
