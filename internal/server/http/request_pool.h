// The worker threads behind the dashboard's connections. The HTTP library's
// default pool has a fixed handful of threads, and every open event stream
// holds one for as long as its page stays open, so a few dashboard tabs would
// starve every other request. This pool starts a new thread whenever a
// connection arrives and no worker is free, up to a generous cap, and keeps
// the threads it made for later connections.
#pragma once

#include <cstddef>
#include <functional>

#include <httplib.h>

#include "base/sync/worker_pool.h"

namespace halvora::server {

class RequestPool : public httplib::TaskQueue {
 public:
  explicit RequestPool(size_t maxThreads) : pool_(0, maxThreads) {}

  void enqueue(std::function<void()> fn) override { pool_.Submit(std::move(fn)); }
  // Lets queued connections run, then joins every worker.
  void shutdown() override { pool_.Stop(); }

  size_t threadCount() const { return pool_.ThreadCount(); }

 private:
  base::WorkerPool pool_;
};

}  // namespace halvora::server
