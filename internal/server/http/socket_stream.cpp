// A dashboard connection's reads and writes; see socket_stream.h.
#include "server/http/socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace halvora::server {

namespace {

// How long one read or write may wait for the peer; the same as the
// library's own time-outs.
constexpr std::chrono::seconds kIoTimeout{5};
// Each recv asks for up to this much, so the library's one-byte line reads are served from buf_
// instead of costing one system call per byte.
constexpr size_t kReadChunk = 16 * 1024;

// Fills ip and port for IPv4 or IPv6. Any other family leaves ip empty and port as the caller had
// it.
void Describe(const sockaddr_storage& s, std::string& ip, int& port) {
  char host[INET6_ADDRSTRLEN] = "";
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    port = ntohs(in.sin_port);
  } else if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    port = ntohs(in6.sin6_port);
  }
  ip = host;
}

}  // namespace

SocketStream::SocketStream(int fd, const sockaddr_storage& peer, const sockaddr_storage& local)
    : fd_(fd), peer_(peer), local_(local) {}

SocketStream::~SocketStream() {
  // CloseGracefully sets fd_ to -1 after closing it, so the descriptor is never closed twice.
  if (fd_ >= 0) ::close(fd_);
}

// Resets every per-request field. A pipelined request reuses this stream, and a body limit or
// window left over from the previous request would otherwise cut this one short.
void SocketStream::BeginRequest(Clock::time_point deadline) {
  deadline_ = deadline;
  bodyLimited_ = false;
  bodyLeft_ = SIZE_MAX;
  bodyOverflowed_ = false;
  window_ = std::chrono::milliseconds(0);
  windowBytes_ = 0;
  bodyStalled_ = false;
}

void SocketStream::KeepBodyMoving(std::chrono::milliseconds window, size_t minBytes) {
  window_ = window;
  windowMin_ = minBytes;
  // Bytes already buffered past the head count for the first window.
  windowBytes_ = buf_.size() - pos_;
  deadline_ = Clock::now() + window;
}

void SocketStream::LimitBody(size_t bytes) {
  bodyLimited_ = true;
  bodyLeft_ = bytes;
}

bool SocketStream::Wait(short events, std::chrono::milliseconds limit) const {
  pollfd p{fd_, events, 0};
  for (;;) {
    // A negative limit is clamped to 0, which polls without waiting. After EINTR the poll restarts
    // with the full limit, not the time remaining.
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool SocketStream::is_readable() const {
  // Bytes already taken into buf_ count as readable without polling, since poll cannot see them.
  return pos_ < buf_.size() || Wait(POLLIN, kIoTimeout);
}

bool SocketStream::is_writable() const { return Wait(POLLOUT, kIoTimeout); }

ssize_t SocketStream::read(char* ptr, size_t size) {
  if (bodyLimited_) {
    // A read requested after the budget is spent fails and sets the overflow flag. The caller can
    // then tell this case apart from a dropped connection through BodyOverflowed.
    if (bodyLeft_ == 0) {
      bodyOverflowed_ = true;
      return -1;
    }
    size = std::min(size, bodyLeft_);
  }
  // Only an empty buffer goes to the socket, so the deadline is checked once per recv rather than
  // once per byte handed out.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
    auto now = Clock::now();
    if (now >= deadline_) {
      // bodyStalled_ is set only while a rolling window is active. A fixed deadline that has
      // passed simply ends the read.
      if (window_.count() > 0) bodyStalled_ = true;
      return -1;
    }
    // The extra millisecond stops a sub-millisecond remainder from truncating to a zero-length
    // poll. Each wait is also capped at kIoTimeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now) + std::chrono::milliseconds(1);
    if (!Wait(POLLIN, std::min<std::chrono::milliseconds>(left, kIoTimeout))) {
      if (window_.count() > 0 && Clock::now() >= deadline_) bodyStalled_ = true;
      return -1;
    }
    buf_.resize(kReadChunk);
    ssize_t n;
    do n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    while (n < 0 && errno == EINTR);
    // Both 0 (peer closed) and -1 are passed straight to the library as end of stream or error.
    if (n <= 0) {
      buf_.clear();
      return n;
    }
    buf_.resize(static_cast<size_t>(n));
    if (window_.count() > 0) {
      windowBytes_ += static_cast<size_t>(n);
      // Reaching minBytes resets the count and moves the deadline a full window ahead. For
      // example, with 64 KiB per window and 16 KiB chunks, the fourth chunk renews the deadline.
      if (windowBytes_ >= windowMin_) {
        windowBytes_ = 0;
        deadline_ = Clock::now() + window_;
      }
    }
  }
  size_t n = std::min(size, buf_.size() - pos_);
  std::memcpy(ptr, buf_.data() + pos_, n);
  pos_ += n;
  // Only bytes actually handed out spend the budget. Bytes still in buf_ may belong to a pipelined
  // next request.
  if (bodyLimited_) bodyLeft_ -= n;
  return static_cast<ssize_t>(n);
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  for (;;) {
    // MSG_DONTWAIT with our own wait: a client that stops reading costs
    // one time-out, and a peer that hung up costs no SIGPIPE.
    ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Any error other than a full send buffer ends the write immediately.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // A send buffer that stays full for kIoTimeout fails the write instead of blocking the worker.
    if (!Wait(POLLOUT, kIoTimeout)) return -1;
  }
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const { Describe(peer_, ip, port); }

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const { Describe(local_, ip, port); }

void SocketStream::CloseGracefully(std::chrono::milliseconds limit) {
  ::shutdown(fd_, SHUT_WR);
  auto end = Clock::now() + limit;
  char sink[16 * 1024];
  for (;;) {
    auto now = Clock::now();
    if (now >= end) break;
    if (!Wait(POLLIN, std::chrono::duration_cast<std::chrono::milliseconds>(end - now))) break;
    ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    // The loop stops on end of stream or a real error. EINTR and EAGAIN go round again until the
    // limit runs out.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace halvora::server
