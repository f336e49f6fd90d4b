#include "base/sync/task_group.h"

#include <thread>

namespace halvora::base {

bool TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  std::stop_token tok;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++running_;
    tok = stop_.get_token();
  }
  std::thread([this, tok, fn = std::move(fn)] {
    fn(tok);
    // Notified under the lock: once it is released the owner may destroy
    // the group, and this thread touches nothing of it afterwards.
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
  return true;
}

void TaskGroup::StopAndWait() {
  std::unique_lock lock(mu_);
  closed_ = true;
  stop_.request_stop();
  cv_.wait(lock, [&] { return running_ == 0; });
}

int TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace halvora::base
