// The waiting room of dashboard connections; see head_wait.h.
#include "server/http/head_wait.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::server {

// A cap of 0 becomes 1, so Add never tries to evict from an empty deadline set.
HeadWait::HeadWait(Ready ready, size_t maxWaiting) : ready_(std::move(ready)), max_(maxWaiting == 0 ? 1 : maxWaiting) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The wake descriptor is registered under its own number; Loop tells it apart from connections
  // by comparing fds.
  ev.data.fd = wakeFd_;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { Loop(); });
}

HeadWait::~HeadWait() {
  Stop();
  if (thread_.joinable()) thread_.join();
  ::close(wakeFd_);
  ::close(epfd_);
}

HeadWait::Head HeadWait::Inspect(const Connection& c) {
  // A pipelined request may already sit in the stream's buffer; the rest
  // is looked at where it lies, without taking it from the socket.
  std::string_view buffered = c.stream.Buffered();
  std::string head(buffered.substr(0, kMaxHead));
  size_t have = head.size();
  head.resize(kMaxHead);
  ssize_t n = 0;
  if (have < kMaxHead) {
    do n = ::recv(c.stream.fd(), head.data() + have, kMaxHead - have, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
  }
  // End of stream counts only when recv read 0 with room left; a head already filled to kMaxHead
  // leaves n at 0 without meaning eof.
  bool eof = n == 0 && have < kMaxHead;
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Head::kGone;
    n = 0;
  }
  head.resize(have + static_cast<size_t>(n));
  // A head that reaches kMaxHead without a blank line is handed on as complete, so the library
  // refuses it instead of it waiting until its deadline.
  if (head.find("\r\n\r\n") != std::string::npos || head.size() >= kMaxHead) return Head::kComplete;
  return eof ? Head::kGone : Head::kPartial;
}

void HeadWait::Add(std::shared_ptr<Connection> c, Clock::time_point deadline) {
  // Data that came with the connection or behind the last request needs no
  // wait at all.
  switch (Inspect(*c)) {
    case Head::kComplete:
      // ready_ runs on the caller's thread before any lock is taken.
      ready_(std::move(c));
      return;
    case Head::kGone:
      return;
    case Head::kPartial:
      break;
  }
  std::shared_ptr<Connection> evicted;
  bool nearest;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // evicted is declared before the lock, so the evicted connection is destroyed, and closed,
    // only after mu_ is released.
    if (byFd_.size() >= max_) evicted = TakeLocked(byDeadline_.begin()->second);
    // Checked after any eviction: e.g. a 5 s deadline below every waiting 10 s one wakes the loop
    // so it shortens its sleep.
    nearest = byDeadline_.empty() || deadline < byDeadline_.begin()->first;
    int fd = c->stream.fd();
    epoll_event ev{};
    // Edge-triggered: a partial head stays in the socket (only peeked at),
    // and each new piece of it wakes us once.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    // If epoll refuses the descriptor, c is dropped on return and the connection closes.
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return;
    // Keyed by deadline and fd together, so connections sharing a deadline each keep their own
    // entry.
    byDeadline_.emplace(deadline, fd);
    byFd_.emplace(fd, Entry{std::move(c), deadline});
  }
  if (nearest) Wake();  // the loop sleeps until the old nearest deadline
}

bool HeadWait::EvictOne() {
  std::shared_ptr<Connection> evicted;
  std::lock_guard lock(mu_);
  if (byDeadline_.empty()) return false;
  evicted = TakeLocked(byDeadline_.begin()->second);
  return true;
}

void HeadWait::Stop() {
  std::map<int, Entry> closing;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [fd, e] : byFd_) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    // Swapped out so the connections close when Stop returns, outside the lock.
    closing.swap(byFd_);
    byDeadline_.clear();
  }
  // Wakes the loop so it sees stopped_ and returns.
  Wake();
}

size_t HeadWait::size() const {
  std::lock_guard lock(mu_);
  return byFd_.size();
}

std::shared_ptr<Connection> HeadWait::TakeLocked(int fd) {
  auto it = byFd_.find(fd);
  if (it == byFd_.end()) return nullptr;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  byDeadline_.erase({it->second.deadline, fd});
  auto c = std::move(it->second.conn);
  byFd_.erase(it);
  return c;
}

void HeadWait::Wake() {
  uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

void HeadWait::Loop() {
  std::vector<epoll_event> events(256);
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (!byDeadline_.empty()) {
        // Rounded up, e.g. 2.3 ms left gives 3 ms, so the loop does not wake just before the
        // deadline and spin; a past deadline gives 0.
        auto left = byDeadline_.begin()->first - Clock::now();
        timeout = static_cast<int>(std::max<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0));
      }
    }
    int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) return;
    std::vector<std::shared_ptr<Connection>> ready, closing;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wakeFd_) {
          uint64_t v;
          (void)::read(wakeFd_, &v, sizeof v);
          continue;
        }
        auto it = byFd_.find(fd);
        // Eviction or Stop may have removed the entry after epoll reported it.
        if (it == byFd_.end()) continue;
        Head h = Inspect(*it->second.conn);
        if (h == Head::kComplete) ready.push_back(TakeLocked(fd));
        if (h == Head::kGone) closing.push_back(TakeLocked(fd));
      }
      auto now = Clock::now();
      // Every entry whose deadline has passed is closed, including ones woken late by other
      // events.
      while (!byDeadline_.empty() && byDeadline_.begin()->first <= now) {
        closing.push_back(TakeLocked(byDeadline_.begin()->second));
      }
    }
    // Called outside the lock, since ready_ hands the connection on to the lanes.
    for (auto& c : ready) ready_(std::move(c));
    // closing's connections close as it goes out of scope, outside the lock.
  }
}

}  // namespace halvora::server
