// Threads that run queued jobs, for servers that take work faster than one
// thread could do it. A pool starts with its fixed minimum of threads and,
// when a job arrives with every thread busy, starts another, up to its cap;
// the threads it made stay for later jobs. min == max is a fixed pool (the
// NFS server's request workers); min 0 with a generous cap suits work that
// may block for a long time (the dashboard's event streams hold a thread
// each for as long as a page stays open).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halvora::base {

class WorkerPool {
 public:
  // max below 1 counts as 1; min above max as max.
  WorkerPool(size_t minThreads, size_t maxThreads);
  // Stop.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job; false once the pool is stopping (the job is dropped).
  bool Submit(std::function<void()> job);
  // Lets every queued job run, then joins every thread. Jobs submitted
  // meanwhile are refused.
  void Stop();

  size_t ThreadCount() const;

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

}  // namespace halvora::base
