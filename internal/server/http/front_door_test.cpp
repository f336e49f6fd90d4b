// Stopping the accept loop while it is busy with a connection: the loop must
// not be left using a descriptor number that stopping gave back, since the
// daemon's other threads open files and sockets all the time.
#include "server/http/front_door.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "server/testing/raw_client.h"

namespace halvora::server {
namespace {

using testing::RawClient;

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

// The listening descriptor bound to port in this process.
int ListenerOn(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening && PortOf(fd) == port) {
      return fd;
    }
  }
  return -1;
}

int ListenOnAnyPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(FrontDoorTest, StoppingWhileAConnectionIsHandedOnLeavesTheListenerToTheLoop) {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  FrontDoor::Policy policy;
  // Runs on the loop's own thread for a head that came with its connection,
  // between one accept and the next.
  policy.laneOf = [&](std::string_view path) {
    if (path == "/hold") {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return Lane::kGeneral;
  };
  FrontDoor door(std::move(policy));
  const int port = door.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const int listener = ListenerOn(port);
  ASSERT_GE(listener, 0);

  // The whole request is queued before the loop starts, so its first accept
  // finds the head at once and hands it on from the loop's thread.
  RawClient client(port);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::thread loop([&] { (void)door.Run(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
  }

  door.CloseListener();
  const bool kept = ::fcntl(listener, F_GETFD) != -1;
  EXPECT_TRUE(kept) << "stopping freed the listener's number while the accept loop still used it";
  std::optional<RawClient> stolenFrom;
  if (!kept) {
    // What a freed number leads to: another listener that gets it has its
    // connection taken by the dashboard's loop.
    // (A new socket takes the lowest free number, most often that one.)
    int other = ListenOnAnyPort();
    ASSERT_GE(other, 0);
    if (other != listener) {
      ASSERT_EQ(::dup2(other, listener), listener);
      ::close(other);
    }
    stolenFrom.emplace(PortOf(listener));
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  if (!kept) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1) << "the dashboard's loop accepted another listener's connection";
    ::shutdown(listener, SHUT_RDWR);  // wakes the loop
  }
  loop.join();
  if (!kept) ::close(listener);
}


// The accepted connection of this process whose peer is the given local port.
int AcceptedFrom(int listenPort, int clientPort) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (PortOf(fd) == listenPort && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == clientPort) {
      return fd;
    }
  }
  return -1;
}

// An answer goes out as a head and then a body: with Nagle's rule on, the
// body of a kept-alive answer waits for the client's delayed acknowledgement
// (some 40 ms a request, timed in bench/http_load.sh).
TEST(FrontDoorTest, AcceptedConnectionsSendWithoutWaitingForAnAck) {
  std::mutex mu;
  std::condition_variable cv;
  int clientPort = -1, nodelay = -1;
  bool looked = false;
  FrontDoor::Policy policy;
  int port = 0;
  // Runs while the connection is being served, so its socket is still open.
  policy.laneOf = [&](std::string_view) {
    std::lock_guard lock(mu);
    if (int fd = AcceptedFrom(port, clientPort); fd >= 0) {
      socklen_t len = sizeof nodelay;
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    }
    looked = true;
    cv.notify_all();
    return Lane::kGeneral;
  };
  FrontDoor door(std::move(policy));
  port = door.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread loop([&] { (void)door.Run(); });
  RawClient client(port);
  ASSERT_TRUE(client.ok());
  {
    std::lock_guard lock(mu);
    clientPort = PortOf(client.fd());
  }
  ASSERT_TRUE(client.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return looked; }));
  }
  EXPECT_EQ(nodelay, 1) << "TCP_NODELAY on the accepted connection";
  door.CloseListener();
  client.Close();
  loop.join();
}

}  // namespace
}  // namespace halvora::server
