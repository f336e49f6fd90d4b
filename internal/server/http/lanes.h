// How many dashboard requests run at once, by kind. Ordinary requests share
// one budget, and wait in order when it is spent; the status and the setup
// routes have a small budget of their own, so that the dashboard can always
// say what state the daemon is in and the user can always mount, unmount or
// change a setting, however busy the rest is; each event stream holds a
// place of the stream budget for as long as its page is open, and a stream
// that finds no place is not made to wait (it is refused). Uploads, whose
// bodies take as long as their clients need to send them, wait for places
// of their own, so that however many are under way the other routes are
// still answered.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace halvora::server {

struct Connection;  // socket_stream.h

enum class Lane { kGeneral = 0, kReserved = 1, kStream = 2, kUpload = 3 };

class Lanes {
 public:
  struct Limits {
    size_t general = 32;
    size_t reserved = 8;
    size_t streams = 64;
    size_t uploads = 8;
  };
  using Start = std::function<void(Lane, std::shared_ptr<Connection>)>;

  // start runs a request that has its place; it must not block.
  Lanes(Limits limits, Start start);

  // Starts the connection's request in its lane now if there is a place,
  // else queues it (false, and nothing queued, when wait is false).
  bool Admit(Lane lane, std::shared_ptr<Connection> c, bool wait = true);
  // A request of the lane has ended: its place goes to the first in line.
  void Done(Lane lane);
  // Drops the queued connections (closing them); places still count.
  void Stop();

  size_t InUse(Lane lane) const;

 private:
  struct Queue {
    size_t limit = 0;
    size_t inUse = 0;
    std::deque<std::shared_ptr<Connection>> waiting;
  };

  Start start_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::array<Queue, 4> q_;
};

}  // namespace halvora::server
