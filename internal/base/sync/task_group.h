// Background tasks that may outlive the call that started them (a shared
// download whose first caller gave up, a quota refresh) but never the
// object that owns them: the owner's destructor asks them to stop and waits
// until the last one has returned.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace halvora::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { StopAndWait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; its token is stopped by StopAndWait. After
  // StopAndWait nothing new starts and false is returned.
  bool Go(std::function<void(std::stop_token)> fn);
  void StopAndWait();
  int Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::stop_source stop_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace halvora::base
