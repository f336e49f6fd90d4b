// Sockets and threads of the NFS server: listeners, the peer check, one
// reader and one writer per connection, and the worker pool that runs the
// procedures. A connection's reader stops taking records while max_in_flight
// of them are queued or running, which keeps a fast client from piling up
// work and memory; a slot is freed once its reply has been written.
#include "nfs3/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/sync/wait_refusal.h"
#include "base/sync/worker_pool.h"
#include "nfs3/dispatcher.h"
#include "nfs3/reply_keeper.h"
#include "nfs3/rpc.h"

namespace halvora::nfs3 {

namespace {

// Record and reply buffers are kept for reuse: a megabyte WRITE or READ
// would otherwise take fresh memory (and its page faults) every time.
class BufferPool {
 public:
  std::vector<char> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::vector<char> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::vector<char> b) {
    if (b.capacity() == 0) return;
    b.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 32;  // a full pipeline of one connection
  std::mutex mu_;
  std::vector<std::vector<char>> free_;
};

struct Conn {
  int fd = -1;
  std::string peer;
  std::mutex mu;
  std::condition_variable reader_cv;    // a slot freed, or the socket broke
  std::condition_variable writer_cv;    // a reply is ready, or reading ended
  int in_flight = 0;                    // records taken and not yet answered
  std::deque<std::vector<char>> out;    // replies waiting for the writer
  bool reading_done = false;
  bool writing = false;                 // someone is sending: replies queue behind
  bool broken = false;                  // writes fail: drop further replies
  std::thread thread;                   // reader; runs the writer inside
  bool finished = false;
  // When its last record arrived (or it connected), and whether it was
  // closed to make room for a newcomer.
  std::chrono::steady_clock::time_point last_active = std::chrono::steady_clock::now();
  bool dropped = false;
};

// Called with c.mu held.
bool Open(const Conn& c) { return !c.finished && !c.dropped; }
bool Idle(const Conn& c) { return c.in_flight == 0 && c.out.empty() && !c.writing; }

}  // namespace

struct Server::Impl {
  std::shared_ptr<Handler> handler;
  ServerOptions opts;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<base::WorkerPool> pool;
  BufferPool buffers;

  std::mutex mu;
  std::condition_variable stop_cv;  // Stop was called
  bool stopped = false;
  bool cap_warned = false;      // one warning per stretch at the cap
  bool accept_warned = false;   // one warning per stretch without descriptors
  std::vector<int> listen_fds;
  std::vector<std::thread> acceptors;
  std::list<std::shared_ptr<Conn>> conns;
  int first_port = 0;

  void AcceptLoop(int lfd);
  void Serve(std::shared_ptr<Conn> c);
  void WriteLoop(Conn& c);
  void Deliver(Conn& c, std::vector<char> reply, ReplyKeeper* keeper = nullptr);
  void ReapFinished();
  bool MakeRoom();
  bool WaitForDescriptors(int err);
};

Server::Server(std::shared_ptr<Handler> handler, ServerOptions opts) : impl_(new Impl) {
  impl_->handler = std::move(handler);
  if (!opts.debug) {
    const char* env = std::getenv("HV_NFS_DEBUG");
    opts.debug = env != nullptr && *env != '\0';
  }
  if (!opts.peer_allowed) {
    uint32_t uid = static_cast<uint32_t>(::geteuid());
    opts.peer_allowed = [uid](const macos::PeerInfo& p) { return macos::LocalPeerAllowed(p, uid); };
  }
  if (opts.max_in_flight < 1) opts.max_in_flight = 1;
  if (opts.workers < 1) opts.workers = 1;
  if (opts.max_connections < 1) opts.max_connections = 1;
  impl_->opts = std::move(opts);
  impl_->dispatcher = std::make_unique<Dispatcher>(
      impl_->handler, DispatcherOptions{impl_->opts.exports, *impl_->opts.debug, impl_->opts.fsid});
  impl_->pool = std::make_unique<base::WorkerPool>(impl_->opts.workers, impl_->opts.workers);
}

Server::~Server() { Stop(); }

base::Result<int> Server::Listen(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::Fail("listen: bad address " + host, base::ErrorKind::kInvalid);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::FailErrno("listen", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string where = host + ":" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return base::FailErrno("listen tcp " + where, e);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int bound = ntohs(addr.sin_port);

  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) {
    ::close(fd);
    return base::Fail("listen: server stopped");
  }
  impl_->listen_fds.push_back(fd);
  if (impl_->first_port == 0) impl_->first_port = bound;
  impl_->acceptors.emplace_back([impl = impl_.get(), fd] { impl->AcceptLoop(fd); });
  return bound;
}

int Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->first_port;
}

Server::ConnectionCounts Server::connections() const {
  ConnectionCounts n;
  std::lock_guard lock(impl_->mu);
  for (const auto& c : impl_->conns) {
    std::lock_guard l(c->mu);
    if (!Open(*c)) continue;
    ++n.open;
    if (Idle(*c)) ++n.idle;
  }
  return n;
}

void Server::Impl::AcceptLoop(int lfd) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (WaitForDescriptors(errno)) continue;
      std::lock_guard lock(mu);
      if (!stopped) base::Logf("nfs: accept: %s", std::strerror(errno));
      return;
    }
    {
      std::lock_guard lock(mu);
      accept_warned = false;
      if (stopped) {
        ::close(fd);
        return;
      }
      ReapFinished();
    }
    macos::PeerInfo info;
    info.peer = peer;
    len = sizeof info.local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&info.local), &len);
    std::string name = macos::AddressString(peer);
    // A peer that cannot be looked up (the socket table unreadable, say) is
    // refused like a stranger; only this connection is affected. Checked
    // before the cap, so that no stranger can close a client's connection.
    if (!opts.peer_allowed(info)) {
      base::Logf("nfs: refused connection from %s: not a local client of this user", name.c_str());
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::lock_guard lock(mu);
    if (stopped) {
      ::close(fd);
      return;
    }
    if (!MakeRoom()) {
      if (!cap_warned) {
        base::Logf("nfs: %d connections are open and busy; refusing more until one closes", opts.max_connections);
        cap_warned = true;
      }
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->peer = name;
    conns.push_back(c);
    c->thread = std::thread([this, c] { Serve(c); });
  }
}

// Out of descriptors or memory, accept fails until something is closed;
// the listener must outlive that, so wait a little and try again. False
// for any other error, or once the server is stopping.
bool Server::Impl::WaitForDescriptors(int err) {
  if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return false;
  std::unique_lock lock(mu);
  if (stopped) return false;
  if (!accept_warned) {
    base::Logf("nfs: accept: %s; new connections wait", std::strerror(err));
    accept_warned = true;
  }
  stop_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopped; });
  return !stopped;
}

// Whether a new connection may be served. At the cap, the connection idle
// the longest (nothing asked and nothing owed) is closed for it: clients
// that connect and then sit on their connections must not lock everyone
// else out, and a client whose idle connection goes sends its next call on
// a new one. False when every connection is busy. Called with mu held.
bool Server::Impl::MakeRoom() {
  size_t open = 0;
  std::shared_ptr<Conn> oldest;
  std::chrono::steady_clock::time_point oldest_active{};  // read under its own lock
  for (const auto& c : conns) {
    std::lock_guard l(c->mu);
    if (!Open(*c)) continue;
    ++open;
    if (!Idle(*c)) continue;
    if (!oldest || c->last_active < oldest_active) {
      oldest = c;
      oldest_active = c->last_active;
    }
  }
  if (open < static_cast<size_t>(opts.max_connections)) {
    cap_warned = false;
    return true;
  }
  if (!oldest) return false;
  {
    std::lock_guard l(oldest->mu);
    // Busy again since the look: it keeps its place.
    if (oldest->in_flight != 0 || oldest->finished) return false;
    oldest->dropped = true;
    ::shutdown(oldest->fd, SHUT_RDWR);
  }
  if (!cap_warned) {
    base::Logf("nfs: %d connections are open; closing the one idle longest for each newcomer",
               opts.max_connections);
    cap_warned = true;
  }
  return true;
}

// Joins the threads of connections that have ended. Called with mu held.
void Server::Impl::ReapFinished() {
  for (auto it = conns.begin(); it != conns.end();) {
    bool done;
    {
      std::lock_guard l((*it)->mu);
      done = (*it)->finished;
    }
    if (done) {
      (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Impl::Serve(std::shared_ptr<Conn> c) {
  std::thread writer([this, c] { WriteLoop(*c); });
  const int limit = opts.max_in_flight;
  rpc::RecordReader reader(c->fd, kMaxRecord, opts.spin_before_sleep);
  // Replies to a client that sleeps between calls go out through a keeper
  // on this thread's core (see reply_keeper.h); like the reader's spin, only
  // where waiting for the next call may cost a core.
  std::optional<ReplyKeeper> keeper;
  if (opts.spin_before_sleep.count() > 0) keeper.emplace(c->fd, ReplyKeeper::Options{});
  for (;;) {
    {
      std::unique_lock lock(c->mu);
      c->reader_cv.wait(lock, [&] { return c->in_flight < limit || c->broken; });
      if (c->broken) break;
    }
    auto record = std::make_shared<std::vector<char>>(buffers.Get());
    auto rec = reader.Next(*record);
    if (!rec) {
      base::Logf("nfs: %s: %s; closing the connection", c->peer.c_str(), rec.error().what());
      break;
    }
    if (!*rec) break;  // the client closed the connection
    bool inline_call;
    rpc::CallHeader hdr;
    {
      std::lock_guard lock(c->mu);
      c->last_active = std::chrono::steady_clock::now();
      // A client that waits for each answer before it asks again gains
      // nothing from a worker, and the hand-off costs two context switches.
      // Only calls that cannot wait on a file's contents are answered here,
      // and they refuse any lock wait, so a download never holds up the
      // connection's other requests.
      inline_call = c->in_flight == 0 && dispatcher->AnswersAtOnce(*record, &hdr);
      ++c->in_flight;
    }
    if (inline_call) {
      const bool sleeps = keeper && !hdr.polls_for_replies;
      // Decoding may write into the record, so a call handed on to a worker
      // after all goes with the bytes as they came.
      std::vector<char> pristine = buffers.Get();
      pristine.assign(record->begin(), record->end());
      std::vector<char> reply = buffers.Get();
      bool refused;
      {
        base::RefuseWaits scope;
        auto shared = handler->QuickCallScope();
        dispatcher->Dispatch(*record, c->peer, reply);
        refused = scope.refused();
      }
      if (!refused) {
        buffers.Put(std::move(pristine));
        buffers.Put(std::move(*record));
        Deliver(*c, std::move(reply), sleeps ? &*keeper : nullptr);
        continue;
      }
      // It would have waited on a lock held by a download or an upload.
      buffers.Put(std::move(reply));
      record->swap(pristine);
      buffers.Put(std::move(pristine));
    }
    pool->Submit([this, c, record] {
      std::vector<char> reply = buffers.Get();
      dispatcher->Dispatch(*record, c->peer, reply);
      buffers.Put(std::move(*record));
      Deliver(*c, std::move(reply));
    });
  }
  // No more records: let the requests in progress finish and their replies
  // go out (or be dropped if the socket is gone), then end the writer.
  {
    std::unique_lock lock(c->mu);
    c->reader_cv.wait(lock, [&] { return c->in_flight == 0; });
    c->reading_done = true;
  }
  c->writer_cv.notify_one();
  writer.join();
  ::close(c->fd);
  std::lock_guard lock(c->mu);
  c->finished = true;
}

// Sends a finished reply. When nobody else is sending, the worker sends it
// itself as far as the socket takes it without waiting, which saves a
// thread hand-off per request; whatever would block goes to the writer
// thread, so a client that stops reading never holds up a worker.
void Server::Impl::Deliver(Conn& c, std::vector<char> reply, ReplyKeeper* keeper) {
  std::unique_lock lock(c.mu);
  if (reply.empty() || c.broken) {
    --c.in_flight;
    lock.unlock();
    c.reader_cv.notify_one();
    buffers.Put(std::move(reply));
    return;
  }
  if (c.writing || !c.out.empty()) {
    c.out.push_back(std::move(reply));
    lock.unlock();
    c.writer_cv.notify_one();
    return;
  }
  c.writing = true;
  lock.unlock();
  size_t sent = 0;
  bool failed = false;
  if (keeper != nullptr) {
    // Returns once the client's next call is here (or the park is over).
    ReplyKeeper::Outcome k = keeper->SendAndWatch(reply.data(), reply.size());
    if (k.taken && k.sent > 0) sent = static_cast<size_t>(k.sent);
    if (k.taken && k.sent < 0 && k.err != EAGAIN && k.err != EWOULDBLOCK) failed = true;
  }
  while (!failed && sent < reply.size()) {
    ssize_t w = ::send(c.fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      sent += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      failed = !(w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      break;
    }
  }
  lock.lock();
  c.writing = false;
  if (failed && !c.broken) {
    c.broken = true;
    ::shutdown(c.fd, SHUT_RDWR);
  }
  bool done = sent == reply.size() || c.broken;
  if (done) {
    --c.in_flight;
  } else {
    reply.erase(reply.begin(), reply.begin() + static_cast<ptrdiff_t>(sent));
    c.out.push_front(std::move(reply));
  }
  // The writer sleeps until there is something for it to send: waking it
  // for nothing would cost two context switches per request.
  bool wake_writer = !c.out.empty() || c.broken;
  lock.unlock();
  c.reader_cv.notify_one();
  if (wake_writer) c.writer_cv.notify_one();
  if (done) buffers.Put(std::move(reply));
}

void Server::Impl::WriteLoop(Conn& c) {
  for (;;) {
    std::vector<char> reply;
    {
      std::unique_lock lock(c.mu);
      c.writer_cv.wait(lock, [&] { return (!c.out.empty() && !c.writing) || (c.reading_done && c.out.empty()); });
      if (c.out.empty()) return;
      reply = std::move(c.out.front());
      c.out.pop_front();
      c.writing = true;
    }
    bool ok = !c.broken && rpc::WriteAll(c.fd, reply);
    buffers.Put(std::move(reply));
    {
      std::lock_guard lock(c.mu);
      c.writing = false;
      if (!ok && !c.broken) {
        c.broken = true;
        // Wake the reader out of its recv as well.
        ::shutdown(c.fd, SHUT_RDWR);
      }
      --c.in_flight;
    }
    c.reader_cv.notify_one();
    c.writer_cv.notify_one();
  }
}

void Server::Stop() {
  std::vector<std::thread> acceptors;
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stop_cv.notify_all();
    // shutdown wakes a thread blocked in accept; the descriptor is closed
    // only after that thread is gone so it cannot be reused under it.
    for (int fd : impl_->listen_fds) ::shutdown(fd, SHUT_RDWR);
    acceptors.swap(impl_->acceptors);
  }
  for (auto& t : acceptors) t.join();
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->listen_fds) ::close(fd);
    impl_->listen_fds.clear();
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) {
    std::lock_guard lock(c->mu);
    if (!c->finished) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  impl_->pool->Stop();
}

}  // namespace halvora::nfs3
