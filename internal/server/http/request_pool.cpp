// A connection pool that grows on demand; see request_pool.h.
#include "server/http/request_pool.h"

namespace halvora::server {

RequestPool::RequestPool(size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

RequestPool::~RequestPool() { shutdown(); }

void RequestPool::enqueue(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    // Queued jobs beyond the idle workers each deserve a thread of their own.
    if (jobs_.size() > idle_ && threads_.size() < max_ && !stopping_) {
      threads_.emplace_back([this] { work(); });
    }
  }
  cv_.notify_one();
}

void RequestPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping with nothing left to run
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // release what the job captured before waiting again
    lock.lock();
  }
}

void RequestPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t RequestPool::threadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace halvora::server
