// Dashboard connections between requests: accepted ones that have not sent
// a whole request head yet and kept-alive ones waiting for their next. They
// wait here, on one thread and one epoll set, instead of each holding a
// worker; a worker is only handed a connection whose head has arrived in
// full, so a thousand clients that trickle their headers cost a thousand
// descriptors, not a thousand threads, and cannot delay anyone else. A
// connection that has not sent its head by its deadline is closed, and past
// the cap the one nearest its deadline makes room for the newcomer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "server/http/socket_stream.h"

namespace halvora::server {

class HeadWait {
 public:
  using Clock = std::chrono::steady_clock;
  using Ready = std::function<void(std::shared_ptr<Connection>)>;

  // ready runs on the waiting thread (or on Add's caller) once a
  // connection's head is complete; it must not block.
  HeadWait(Ready ready, size_t maxWaiting);
  ~HeadWait();
  HeadWait(const HeadWait&) = delete;
  HeadWait& operator=(const HeadWait&) = delete;

  // Waits for the connection's next request head until deadline.
  void Add(std::shared_ptr<Connection> c, Clock::time_point deadline);
  // Closes the waiting connection nearest its deadline; false when none
  // waits. Frees a descriptor when the process has run out.
  bool EvictOne();
  // Closes every waiting connection; connections added later are closed.
  void Stop();

  size_t size() const;

  // Longest head looked for: past it the head is handed on as it is, and
  // the HTTP library refuses it.
  static constexpr size_t kMaxHead = 16 * 1024;

 private:
  enum class Head { kComplete, kPartial, kGone };
  static Head Inspect(const Connection& c);

  struct Entry {
    std::shared_ptr<Connection> conn;
    Clock::time_point deadline;
  };

  void Loop();
  void Wake();
  // Forgets fd's entry (mu_ held) and hands its connection back.
  std::shared_ptr<Connection> TakeLocked(int fd);

  Ready ready_;
  const size_t max_;
  int epfd_ = -1;
  int wakeFd_ = -1;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<int, Entry> byFd_;
  std::set<std::pair<Clock::time_point, int>> byDeadline_;
  std::thread thread_;
};

}  // namespace halvora::server
