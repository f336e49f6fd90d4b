// Notices a client leaving while its request waits on something else. An
// event stream spends its life waiting for the next event, and would
// otherwise learn that its client left only at its next write (an event,
// or the ping a period later), holding its stream place, its worker and its
// bus subscription all that time. One thread and one epoll set watch every
// such connection for the peer's end of the stream and stop a token at
// once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace halvora::server {

class HangupWatch {
 public:
  // While it lives, the token is stopped when the peer of its descriptor
  // closes its end or the connection fails. Drop it before the descriptor
  // is closed.
  class Registration {
   public:
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    std::stop_token token() const { return gone_.get_token(); }

   private:
    friend class HangupWatch;
    Registration(HangupWatch* watch, int fd, uint64_t id) : watch_(watch), fd_(fd), id_(id) {}
    HangupWatch* watch_;
    int fd_;
    uint64_t id_;
    std::stop_source gone_;
  };

  HangupWatch();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Watches fd (a connected socket); must not outlive this watch.
  std::unique_ptr<Registration> Watch(int fd);

 private:
  void Loop();
  void Forget(const Registration& r);

  int epfd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  bool stopped_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::stop_source> byId_;
  std::thread thread_;
};

}  // namespace halvora::server
