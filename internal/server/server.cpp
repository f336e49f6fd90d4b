// The dashboard server's lifecycle and the checks every request passes
// before it reaches a route; see server.h.
#include "server/server.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <httplib.h>

#include "base/log.h"
#include "server/http/front_door.h"
#include "server/http/json_writer.h"

namespace halvora::server {

const base::Error ErrServerClosed =
    base::Error::Sentinel("server.ErrServerClosed", "http: Server closed", base::ErrorKind::kCancelled);

class Server::Http : public FrontDoor {
 public:
  using FrontDoor::FrontDoor;
};

namespace {

// A peer that hangs up while an answer or an event is being written must
// cost one failed write, not the daemon: the library writes without
// MSG_NOSIGNAL. A disposition someone else chose is left alone.
void IgnoreSigpipe() {
  struct sigaction cur {};
  if (::sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
  }
}

// The decoded path back in a form fit for a Location header.
std::string EncodePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~/!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Server::Server(Deps deps, Options opts) : deps_(std::move(deps)), opts_(std::move(opts)), web_(opts_.webFiles) {
  listenAddr_ = deps_.cfg->Get()->ListenAddr;
  std::string addr = listenAddr_;
  if (addr.starts_with(':')) addr = "0.0.0.0" + addr;
  int port = -1;
  if (!SplitHostPort(addr, &listenHost_, &port) || port < 0) {
    listenHost_.clear();  // Bind reports it
  }
  listenPort_ = port;

  if (!deps_.progress) deps_.progress = devclean::NewProgress();
  initDev();
  initSystem();
  registerRoutes();

  FrontDoor::Policy door;
  door.headTimeout = opts_.headTimeout;
  door.keepAliveTimeout = opts_.keepAliveTimeout;
  door.lanes = opts_.lanes;
  door.peerAllowed = opts_.peerAllowed;
  door.laneOf = [this](std::string_view path) {
    const Router::Route* r = router_.Match(CanonicalPath(path));
    return r ? r->traits.lane : Lane::kGeneral;
  };
  http_ = std::make_unique<Http>(std::move(door));
  // The library's default also sets SO_REUSEPORT, which lets a second
  // program bind the same port and take a share of the dashboard's
  // connections; a taken port must fail the bind instead.
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Only what the Keep-Alive header tells clients; the front door keeps it.
  http_->set_keep_alive_max_count(100);
  http_->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(opts_.keepAliveTimeout).count());
  http_->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    base::Logf("dashboard: %s %s: %s", req.method.c_str(), req.path.c_str(), what.c_str());
    writeError(res, 500, "internal error");
  });
  // Every method goes to one dispatcher; "[\s\S]*" rather than ".*" so a
  // path with a decoded line feed is still ours to answer.
  auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  const std::string any = R"([\s\S]*)";
  http_->Get(any, all);
  http_->Post(any, all);
  http_->Put(any, all);
  http_->Patch(any, all);
  http_->Delete(any, all);
  http_->Options(any, all);
  // Routes that stream their body get the library's content reader; the
  // same checks and handler run, and a body left unread closes the
  // connection, since the next request would start inside it.
  for (const RouteRow& row : Routes()) {
    if (!row.traits.streamsBody) continue;
    http_->Post(row.pattern,
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  Exchange* ex = CurrentExchange();
                  if (ex != nullptr) ex->reader = &reader;
                  dispatch(req, res);
                  if (ex != nullptr) {
                    if (!ex->bodyRead) ex->closeAfter = true;
                    ex->reader = nullptr;
                  }
                });
  }
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return beforeBody(req, res) ? httplib::Server::HandlerResponse::Handled
                                : httplib::Server::HandlerResponse::Unhandled;
  });
  // A chunked body that outgrew its route's limit fails as a read error;
  // the client is told why.
  http_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        Exchange* ex = CurrentExchange();
        if (ex == nullptr || !ex->stream->BodyOverflowed()) return httplib::Server::HandlerResponse::Unhandled;
        writeError(res, 413, "request body too large");
        return httplib::Server::HandlerResponse::Handled;
      }));
}

bool Server::beforeBody(const httplib::Request& req, httplib::Response& res) {
  // Another local user's program: refused before anything is read or done.
  Exchange* ex = CurrentExchange();
  if (ex != nullptr && !ex->peerAllowed) {
    writeError(res, 403, "forbidden");
    ex->closeAfter = true;
    return true;
  }
  const Router::Route* r = router_.Match(CanonicalPath(req.path));
  size_t maxBody = r ? r->traits.maxBody : kMaxJsonBody;
  if (r != nullptr && r->traits.streamsBody) {
    // Only the content reader may take such a body: any other way in (another
    // method, a spelling of the path to be redirected) would read it whole
    // into memory first. Those are answered unread.
    if (req.method != "POST" || req.path != r->pattern) {
      dispatch(req, res);
      if (ex != nullptr) ex->closeAfter = true;
      return true;
    }
    if (ex != nullptr) ex->stream->KeepBodyMoving(opts_.uploadWindow, opts_.uploadWindowBytes);
  }
  if (req.has_header("Content-Length")) {
    // Read the way the library reads it, so the limit meets the number
    // the library would trust.
    uint64_t length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    if (length > maxBody) {
      writeError(res, 413, "request body too large");
      if (ex != nullptr) ex->closeAfter = true;
      return true;
    }
    return false;
  }
  if (req.has_header("Transfer-Encoding")) {
    if (ex != nullptr) ex->stream->LimitBody(maxBody);
    return false;
  }
  // A request with neither Content-Length nor Transfer-Encoding has no body,
  // but the library would wait for the client to close the connection (a
  // plain `curl -X POST` stalls for the read time-out, then gets 400).
  bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
  if (!bodyMethod) return false;
  dispatch(req, res);
  return true;
}

Server::~Server() {
  bool needShutdown;
  {
    std::lock_guard lock(serveMu_);
    needShutdown = !shutdown_;
  }
  if (needShutdown) (void)Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  {
    std::unique_lock lock(serveMu_);
    serveCv_.wait(lock, [&] { return !serving_; });
  }
  bgTasks_.StopAndWait();
}

base::Status Server::Bind() {
  const std::string& addr = listenAddr_;
  if (listenHost_.empty() || listenPort_ < 0) return base::Fail("listen " + addr + ": bad address");
  if (Port() != 0) return base::Fail("listen " + addr + ": already bound");
  std::string host = listenHost_;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  int port = listenPort_;
  if (port == 0) {
    port = http_->bind_to_any_port(host);
    if (port < 0) return base::Fail("listen " + addr + ": cannot bind");
  } else if (!http_->bind_to_port(host, port)) {
    return base::Fail("listen " + addr + ": cannot bind");
  }
  std::string guardHost = listenHost_ == "0.0.0.0" ? "127.0.0.1" : listenHost_;
  guard_ = OriginGuard(guardHost, port);
  port_.store(port);
  return {};
}

std::string Server::URL() const {
  std::string host = listenHost_ == "0.0.0.0" ? "127.0.0.1" : listenHost_;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(Port()) + "/";
}

base::Status Server::Serve() {
  {
    std::lock_guard lock(serveMu_);
    if (shutdown_) return base::Fail(ErrServerClosed);
    if (Port() == 0) return base::Fail("serve: not bound");
    if (serving_) return base::Fail("serve: already serving");
    serving_ = true;
  }
  IgnoreSigpipe();
  startBackgroundLoops();
  bool ok = http_->Run();
  bool closed;
  {
    // Notified under the lock: the destructor may run as soon as it sees
    // serving_ false, and the condition variable goes with it.
    std::lock_guard lock(serveMu_);
    serving_ = false;
    closed = shutdown_;
    serveCv_.notify_all();
  }
  if (closed) return base::Fail(ErrServerClosed);
  return base::Fail(ok ? "serve: listener closed" : "serve: accept failed");
}

base::Status Server::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(serveMu_);
    shutdown_ = true;
  }
  bgStop_.request_stop();
  closing_.request_stop();
  http_->CloseListener();

  std::unique_lock lock(serveMu_);
  auto done = [&] { return !serving_; };
  if (ctx.deadline) {
    serveCv_.wait_until(lock, ctx.stop, *ctx.deadline, done);
  } else {
    serveCv_.wait(lock, ctx.stop, done);
  }
  if (serving_) {
    if (ctx.Cancelled()) return base::Fail("context canceled", base::ErrorKind::kCancelled);
    return base::Fail("context deadline exceeded", base::ErrorKind::kTimeout);
  }
  return {};
}

std::shared_ptr<gdrive::Provider> Server::ActiveProvider() const {
  std::string mode;
  {
    std::shared_lock lock(mu_);
    mode = deps_.cfg->Get()->ProviderMode;
  }
  return gdrive::ActiveProvider(mode, deps_.gdriveClient, deps_.simProvider);
}

std::string Server::mountPath() const {
  std::shared_lock lock(mu_);
  return deps_.cfg->Get()->MountPath;
}

void Server::handleWebApp(const httplib::Request& req, httplib::Response& res) { web_.Serve(req, res); }

void Server::dispatch(const httplib::Request& req, httplib::Response& res) {
  // Refused requests reach no handler, so they change nothing.
  if (!guard_.HostAllowed(req.get_header_value("Host"))) {
    writeError(res, 403, "host not allowed");
    return;
  }
  // No page of ours is ever shown inside another's frame, where a click
  // meant for that page would land on one of our buttons.
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  res.set_header("Vary", "Origin");
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (!guard_.OriginAllowed(origin)) {
      writeError(res, 403, "origin not allowed");
      return;
    }
    res.set_header("Access-Control-Allow-Origin", origin);
  }
  if (!OriginGuard::FetchAllowed(req.get_header_value("Sec-Fetch-Site"), req.get_header_value("Sec-Fetch-Mode"),
                                 CanonicalPath(req.path))) {
    writeError(res, 403, "origin not allowed");
    return;
  }
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type");
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }

  std::string path = CanonicalPath(req.path);
  if (path != req.path) {
    // Like a file server, send the client to the canonical spelling, so a
    // subtree handler never sees "." or ".." after its prefix.
    std::string location = EncodePath(path);
    if (size_t q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
    res.set_redirect(location, 301);
    return;
  }
  const Router::Route* r = router_.Match(path);
  if (r == nullptr) {
    writeError(res, 404, "not found");
    return;
  }
  r->handler(req, res);
}

void Server::route(const char* pattern, Handler handler, RouteTraits traits) {
  bool added = router_.Handle(
      pattern, [this, handler](const httplib::Request& req, httplib::Response& res) { (this->*handler)(req, res); },
      traits);
  if (!added) base::Logf("dashboard: route %s registered twice", pattern);
}

void Server::startBackground(std::function<void(std::stop_token)> fn) {
  // A task group rather than a list of threads: scans and jobs started by
  // requests come and go for the life of the daemon, and a finished thread
  // must not be kept until shutdown.
  if (bgStop_.stop_requested()) return;
  bgTasks_.Go([fn = std::move(fn), stop = bgStop_.get_token()](std::stop_token) { fn(stop); });
}

int64_t Server::unixNow() const {
  if (opts_.unixNow) return opts_.unixNow();
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace halvora::server
