// The worker threads behind the dashboard's connections. The HTTP library's
// default pool has a fixed handful of threads, and every open event stream
// holds one for as long as its page stays open, so a few dashboard tabs would
// starve every other request. This pool starts a new thread whenever a
// connection arrives and no worker is free, up to a generous cap, and keeps
// the threads it made for later connections.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace halvora::server {

class RequestPool : public httplib::TaskQueue {
 public:
  explicit RequestPool(size_t maxThreads);
  ~RequestPool() override;

  void enqueue(std::function<void()> fn) override;
  // Lets queued connections run, then joins every worker.
  void shutdown() override;

  size_t threadCount() const;

 private:
  void work();

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace halvora::server
