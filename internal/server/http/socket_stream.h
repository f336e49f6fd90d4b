// One accepted dashboard connection as the HTTP library reads and writes it.
// The library's own stream lives inside its accept loop, which we replace
// (see front_door.h), and it has no deadline for a whole request: a client
// that trickles one byte per read time-out could hold a worker for ever.
// This one reads through a small buffer (the library's line reader asks for
// one byte at a time), gives up at the request's deadline, and stops a body
// that grows past the budget its route allows.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

namespace halvora::server {

class SocketStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of fd; peer and local are the connection's two ends.
  SocketStream(int fd, const sockaddr_storage& peer, const sockaddr_storage& local);
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Starts a request whose reading must end by `deadline`; the head is
  // counted from here and the body budget is unlimited until limitBody.
  void BeginRequest(Clock::time_point deadline);
  // Replaces the request's deadline by a rolling one: a body streamed to
  // disk may take as long as it needs, but each `window` must bring at
  // least `minBytes` of it. A client that only trickles (a byte every
  // couple of seconds never trips a read time-out) would otherwise hold
  // its place for ever.
  void KeepBodyMoving(std::chrono::milliseconds window, size_t minBytes);
  // Whether a read gave up because the body stopped moving.
  bool BodyStalled() const { return bodyStalled_; }
  // The body may hold at most `bytes` more than what has been read of it
  // when this is called (the head has been, the body has not).
  void LimitBody(size_t bytes);
  // Whether a read was refused because the body outgrew its budget.
  bool BodyOverflowed() const { return bodyOverflowed_; }

  // Bytes already read from the socket and not yet handed out: the start
  // of a pipelined next request.
  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }

  // Half-closes, then reads and drops what the client is still sending for
  // at most `limit`, so that the answer just written reaches the client
  // rather than being cut off by a reset for unread data.
  void CloseGracefully(std::chrono::milliseconds limit);

  int fd() const { return fd_; }
  const sockaddr_storage& peer() const { return peer_; }
  const sockaddr_storage& local() const { return local_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  // The library only asks this to refuse descriptors that select() cannot
  // watch; nothing here uses select(), so the number is not given out.
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  // Waits until fd is ready for `events` or the time runs out.
  bool Wait(short events, std::chrono::milliseconds limit) const;

  int fd_;
  sockaddr_storage peer_, local_;
  std::string buf_;
  size_t pos_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  size_t bodyLeft_ = SIZE_MAX;
  bool bodyLimited_ = false;
  bool bodyOverflowed_ = false;
  // KeepBodyMoving's window; zero when the deadline is fixed.
  std::chrono::milliseconds window_{0};
  size_t windowMin_ = 0;
  size_t windowBytes_ = 0;
  bool bodyStalled_ = false;
};

// A connection with what the front door keeps between its requests.
struct Connection {
  Connection(int fd, const sockaddr_storage& peer, const sockaddr_storage& local) : stream(fd, peer, local) {}
  SocketStream stream;
  // Whether the client may talk to us, looked up as it was accepted.
  bool peerAllowed = false;
  int requests = 0;
};

}  // namespace halvora::server
