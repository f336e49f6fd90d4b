// The loopback NFS version 3 server: the MOUNT and NFS programs on one TCP
// port, serving whatever a Handler mounts. Each connection has one reader,
// which stops reading while max_in_flight of its requests are being worked
// on, and one writer, which sends the replies in the order they finish; the
// procedures themselves run on a worker pool shared by all connections.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "nfs3/filesystem.h"
#include "macos/socket_owner.h"

namespace halvora::nfs3 {

struct ServerOptions {
  int max_in_flight = 16;  // per connection
  int workers = 16;
  // Connections served at once, so a flood of them cannot use up the
  // daemon's threads and descriptors. At the cap a newcomer takes the place
  // of the connection idle the longest; when every one is busy it is closed
  // as soon as it arrives.
  int max_connections = 64;
  // How long a connection's reader tries for the client's next call before
  // it sleeps (base::SpinWait). A client copying files sends its next call
  // within a few hundred microseconds of our answer: its own trip through
  // the kernel and back, and the file it reads meanwhile.
  std::chrono::nanoseconds spin_before_sleep = std::chrono::microseconds(300);
  // Export paths listed by MOUNT EXPORT; MNT of any other path answers
  // MNT3ERR_NOENT, and the handler decides about these.
  std::vector<std::string> exports = {"/"};
  // Full per-request traces. Unset: on when HV_NFS_DEBUG is set non-empty.
  std::optional<bool> debug;
  // Decides who may connect. Unset: macos::LocalPeerAllowed with our
  // effective uid.
  std::function<bool(const macos::PeerInfo&)> peer_allowed;
  // The file-system id every attribute carries. A client that remembers it
  // can tell, after reconnecting, whether it still talks to the same drive.
  uint64_t fsid = 1;
};

class Dispatcher;

class Server {
 public:
  explicit Server(std::shared_ptr<Handler> handler, ServerOptions opts = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port (port 0 = any free port) and starts accepting.
  // Returns the bound port. May be called again after a failure, for example
  // to fall back to port 0.
  base::Result<int> Listen(const std::string& host, int port);

  // The port of the first listener, 0 before one exists.
  int port() const;

  // The connections being served and how many of them are idle: nothing
  // asked and nothing owed, the ones a newcomer at the cap may replace. A
  // reply counts as owed until its sender has noted that it went out, a
  // moment after the client may already have it.
  struct ConnectionCounts {
    int open = 0;
    int idle = 0;
  };
  ConnectionCounts connections() const;

  // Closes the listeners and every connection, waits for requests being
  // worked on to finish and for their threads. Safe to call twice.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvora::nfs3
