// The dashboard's own accept loop in front of the HTTP library. The
// library's loop hands every accepted connection to a worker at once and
// has no deadline for a request head, so slow or idle clients held every
// worker and the status went unanswered. Here a connection reaches a worker
// only once its whole request head has arrived (head_wait.h), and then in
// the lane its route asks for (lanes.h); the worker lets the library parse
// and answer that one request, and a kept-alive connection goes back to
// wait for its next one without holding the worker.
//
// The client's socket owner is looked up as the connection is accepted,
// before anything is read from it: another local user gets 403 and its
// connection is closed. What the frame decided
// about the request in progress (its peer, its stream place) is visible to
// the routing code on the worker's thread through CurrentExchange.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <httplib.h>

#include "macos/socket_owner.h"
#include "server/http/hangup_watch.h"
#include "server/http/head_wait.h"
#include "server/http/lanes.h"
#include "server/http/socket_stream.h"

namespace halvora::server {

// One request as the frame sees it while a worker serves it.
struct Exchange {
  SocketStream* stream = nullptr;
  bool peerAllowed = false;
  // The request holds a place of the stream lane.
  bool streamPlace = false;
  // The answer went out before the request was read to its end; the
  // connection cannot carry another request.
  bool closeAfter = false;
  // Tells a long-waiting answer that its client left.
  HangupWatch* hangups = nullptr;
  // A route that streams its body reads it through this; set only while
  // such a route's POST is dispatched.
  const httplib::ContentReader* reader = nullptr;
  // The handler read the body to its end through reader.
  bool bodyRead = false;
};

// The request being served on this thread; nullptr elsewhere.
Exchange* CurrentExchange();

class FrontDoor : public httplib::Server {
 public:
  struct Policy {
    // Time from accepting a connection to its whole request head, and from
    // the head to the end of the body.
    std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(5)};
    int keepAliveMax = 100;
    Lanes::Limits lanes;
    // Connections waiting for a head at once; past it the one nearest its
    // deadline is closed. Lower when the descriptor limit leaves less room.
    size_t maxWaiting = 2048;
    // The lane of a request for this (decoded) path.
    std::function<Lane(std::string_view path)> laneOf;
    // Who may talk to us. Unset: loopback clients of our user or root.
    std::function<bool(const macos::PeerInfo&)> peerAllowed;
  };

  explicit FrontDoor(Policy policy);
  ~FrontDoor() override;

  // Accepts on the bound listener until CloseListener; then waits for the
  // requests in progress. False when accepting failed for another reason.
  bool Run();
  // Stops Run's accept loop, whether or not it has started yet.
  void CloseListener();

 private:
  void Ready(std::shared_ptr<Connection> c);
  void Serve(Lane lane, std::shared_ptr<Connection> c);
  bool Closing() const { return svr_sock_ == INVALID_SOCKET; }

  // Orders CloseListener against Run's start and end; accepting_: Run's
  // loop uses the listening descriptor.
  std::mutex listenMu_;
  bool accepting_ = false;
  Policy policy_;
  // Outlives the workers, whose streams hold registrations with it.
  HangupWatch hangups_;
  std::unique_ptr<httplib::TaskQueue> pool_;
  Lanes lanes_;
  HeadWait wait_;
};

}  // namespace halvora::server
