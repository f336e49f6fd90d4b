// The dashboard's accept loop and the serving of one request; see
// front_door.h.
#include "server/http/front_door.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/descriptor_limit.h"
#include "base/log.h"
#include "server/http/request_pool.h"

namespace halvora::server {

namespace {

thread_local Exchange* tCurrent = nullptr;

// Descriptors left to everything but connections waiting for a head: the
// store's files, the drive's files and its NFS clients, requests being
// served, a look at the mount table or at who a client is. Connections that
// send nothing must never spend those, or the owner's own status request
// would find none left to check who is asking.
constexpr uint64_t kKeptDescriptors = 512;

size_t WaitingBudget(size_t wanted) {
  uint64_t limit = base::DescriptorLimit();
  if (limit == 0) return wanted;
  uint64_t budget = limit > 2 * kKeptDescriptors ? limit - kKeptDescriptors : limit / 2;
  return static_cast<size_t>(std::min<uint64_t>(wanted, std::max<uint64_t>(budget, 1)));
}

// The decoded path of the request line at the start of a head ("GET
// /api/status?x HTTP/1.1" gives "/api/status"); empty when there is none.
std::string HeadPath(std::string_view head) {
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return {};
  size_t end = head.find_first_of(" \r\n", sp + 1);
  if (end == std::string_view::npos) return {};
  std::string_view target = head.substr(sp + 1, end - sp - 1);
  target = target.substr(0, target.find_first_of("?#"));
  return httplib::detail::decode_url(std::string(target), false);
}

// The methods the dashboard answers; the library would take a few more
// (TRACE, CONNECT) to no route, and keep an unknown one waiting.
bool KnownMethod(std::string_view head) {
  std::string_view method = head.substr(0, head.find(' '));
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == m) return true;
  }
  return false;
}

// The whole answer to a request whose method no route takes.
void RefuseMethod(SocketStream& s) {
  static constexpr std::string_view kBody = "{\"error\":\"method not allowed\"}\n";
  std::string answer =
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS\r\n"
      "Content-Type: application/json\r\nX-Frame-Options: DENY\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\nConnection: close\r\nContent-Length: " +
      std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
  for (std::string_view left = answer; !left.empty();) {
    ssize_t n = s.write(left.data(), left.size());
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
}

std::string PeekHead(const Connection& c) {
  std::string head(c.stream.Buffered().substr(0, HeadWait::kMaxHead));
  size_t have = head.size();
  if (head.find('\n') == std::string::npos && have < HeadWait::kMaxHead) {
    head.resize(HeadWait::kMaxHead);
    ssize_t n = ::recv(c.stream.fd(), head.data() + have, HeadWait::kMaxHead - have, MSG_PEEK | MSG_DONTWAIT);
    head.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
  }
  return head;
}

}  // namespace

Exchange* CurrentExchange() { return tCurrent; }

FrontDoor::FrontDoor(Policy policy)
    : policy_(std::move(policy)),
      // Lingering closes run beside the lanes' requests, hence the margin.
      pool_(std::make_unique<RequestPool>(policy_.lanes.general + policy_.lanes.reserved + policy_.lanes.streams +
                                          policy_.lanes.uploads + 16)),
      lanes_(policy_.lanes,
             [this](Lane lane, std::shared_ptr<Connection> c) {
               pool_->enqueue([this, lane, c = std::move(c)]() mutable { Serve(lane, std::move(c)); });
             }),
      wait_([this](std::shared_ptr<Connection> c) { Ready(std::move(c)); }, WaitingBudget(policy_.maxWaiting)) {
  if (!policy_.peerAllowed) {
    uint32_t uid = static_cast<uint32_t>(::geteuid());
    policy_.peerAllowed = [uid](const macos::PeerInfo& p) { return macos::LocalPeerAllowed(p, uid); };
  }
}

FrontDoor::~FrontDoor() {
  CloseListener();
  wait_.Stop();
  lanes_.Stop();
  pool_->shutdown();
}

void FrontDoor::CloseListener() {
  std::lock_guard lock(listenMu_);
  socket_t s = svr_sock_.exchange(INVALID_SOCKET);
  if (s == INVALID_SOCKET) return;
  // The shutdown wakes an accept under way. A running loop still holds the
  // descriptor and closes it as it leaves: closed here, its number could
  // be handed to another file or socket that the loop would then listen or
  // accept on.
  ::shutdown(s, SHUT_RDWR);
  if (!accepting_) ::close(s);
}

bool FrontDoor::Run() {
  socket_t lfd = INVALID_SOCKET;
  {
    std::lock_guard lock(listenMu_);
    lfd = svr_sock_;
    if (lfd == INVALID_SOCKET) return false;
    // The library listens with a backlog of 5: a burst of connections would
    // see their handshakes dropped and retried a second later.
    ::listen(lfd, SOMAXCONN);
    accepting_ = true;
  }
  bool ok = true;
  for (;;) {
    sockaddr_storage peer{}, local{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (Closing()) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: a client still sending its head gives one up
        // rather than every newcomer being turned away.
        if (!wait_.EvictOne()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      base::Logf("dashboard: accept: %s", std::strerror(errno));
      ok = false;
      break;
    }
    // An answer is written as its head and then its body; with Nagle's
    // rule the body would wait for the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    auto c = std::make_shared<Connection>(fd, peer, local);
    // Who the client is, asked now, before a byte of its request is read:
    // a client that sends and closes at once leaves no one holding its end
    // by the time a busy worker would get to it.
    c->peerAllowed = policy_.peerAllowed(macos::PeerInfo{peer, local});
    if (!c->peerAllowed) {
      base::Logf("dashboard: refused connection from %s: not a local client of this user",
                 macos::AddressString(peer).c_str());
    }
    wait_.Add(std::move(c), SocketStream::Clock::now() + policy_.headTimeout);
  }
  {
    std::lock_guard lock(listenMu_);
    accepting_ = false;
    if (Closing()) ::close(lfd);
  }
  // Requests in progress finish (event streams end as the listener closes);
  // waiting and queued connections are closed.
  wait_.Stop();
  lanes_.Stop();
  pool_->shutdown();
  return ok;
}

void FrontDoor::Ready(std::shared_ptr<Connection> c) {
  Lane lane = policy_.laneOf ? policy_.laneOf(HeadPath(PeekHead(*c))) : Lane::kGeneral;
  if (lane == Lane::kStream) {
    if (lanes_.Admit(Lane::kStream, c, false)) return;
    // No stream place: the request is answered (refused) in the general lane.
    lane = Lane::kGeneral;
  }
  lanes_.Admit(lane, std::move(c));
}

void FrontDoor::Serve(Lane lane, std::shared_ptr<Connection> c) {
  if (c->peerAllowed && !KnownMethod(PeekHead(*c))) {
    // Answered here, at once: the library would leave the client waiting.
    RefuseMethod(c->stream);
    lanes_.Done(lane);
    c->stream.CloseGracefully(std::chrono::seconds(1));
    return;
  }
  Exchange ex;
  ex.stream = &c->stream;
  ex.peerAllowed = c->peerAllowed;
  ex.streamPlace = lane == Lane::kStream;
  ex.hangups = &hangups_;
  bool closeAfterThis = ++c->requests >= policy_.keepAliveMax || Closing();
  bool clientClosed = false;
  c->stream.BeginRequest(SocketStream::Clock::now() + policy_.headTimeout);
  tCurrent = &ex;
  bool ok = process_request(c->stream, closeAfterThis, clientClosed, nullptr);
  tCurrent = nullptr;
  lanes_.Done(lane);

  if (ex.closeAfter || c->stream.BodyOverflowed()) {
    c->stream.CloseGracefully(std::chrono::seconds(1));
    return;
  }
  if (!ok || clientClosed || closeAfterThis || !ex.peerAllowed || Closing()) return;
  wait_.Add(std::move(c), SocketStream::Clock::now() + policy_.keepAliveTimeout);
}

}  // namespace halvora::server
