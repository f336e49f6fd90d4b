// The hang-up watch; see hangup_watch.h. Entries are keyed by a number of
// their own rather than the descriptor, so a descriptor closed and reused
// can never stop the token of the connection that had it before.
#include "server/http/hangup_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace halvora::server {

namespace {
// The wake-up descriptor's key; registrations count from 1.
constexpr uint64_t kWakeKey = 0;
}  // namespace

HangupWatch::HangupWatch() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { Loop(); });
}

HangupWatch::~HangupWatch() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  ::close(epfd_);
}

std::unique_ptr<HangupWatch::Registration> HangupWatch::Watch(int fd) {
  std::lock_guard lock(mu_);
  const uint64_t id = nextId_++;
  std::unique_ptr<Registration> r(new Registration(this, fd, id));
  // Only the end of the peer's stream, never its data: a request the
  // client sent behind this one is not a reason to stop. A peer that left
  // before this call is reported at once.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return r;  // unwatched: noticed at the next write
  byId_.emplace(id, r->gone_);
  return r;
}

HangupWatch::Registration::~Registration() { watch_->Forget(*this); }

void HangupWatch::Forget(const Registration& r) {
  std::lock_guard lock(mu_);
  if (byId_.erase(r.id_) > 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, r.fd_, nullptr);
}

void HangupWatch::Loop() {
  std::vector<epoll_event> events(64);
  for (;;) {
    int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) return;
    std::lock_guard lock(mu_);
    if (stopped_) return;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeKey) continue;
      // A one-shot entry stays in the set, disarmed, until it is forgotten.
      if (auto it = byId_.find(id); it != byId_.end()) it->second.request_stop();
    }
  }
}

}  // namespace halvora::server
