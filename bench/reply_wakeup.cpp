// What a reply's wake-up costs a client that makes one call at a time: a
// loopback TCP round trip of 100 bytes each way, the server busy for -work
// microseconds per call, its replies sent either by the serving thread,
// which then tries for the next call for 300 µs (as the NFS server's reader
// does), or through nfs3::ReplyKeeper. The client sleeps in recv between
// calls, or with -poll tries recv without sleeping (as the mount program
// does).
//
//   cmake --build build --target reply_wakeup
//   ./build/bench/reply_wakeup [-work 30] [-calls 20000] [-poll]
//
// Prints the p50, mean and p90 of a round trip for both ways of replying.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "nfs3/reply_keeper.h"

namespace {

using Clock = std::chrono::steady_clock;

void Busy(int us) {
  const auto end = Clock::now() + std::chrono::microseconds(us);
  while (Clock::now() < end) {
  }
}

bool RecvAll(int fd, char* p, size_t n, int flags) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, flags);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// The serving side: receives a call (trying for 300 µs before it sleeps),
// works, replies.
void Serve(int fd, int work, int calls, bool keeper) {
  halvora::nfs3::ReplyKeeper k(fd, {});
  char buf[100];
  for (int i = 0; i < calls; ++i) {
    size_t got = 0;
    const auto until = Clock::now() + std::chrono::microseconds(300);
    while (got < sizeof buf) {
      ssize_t r = ::recv(fd, buf + got, sizeof buf - got, Clock::now() < until ? MSG_DONTWAIT : 0);
      if (r == 0) return;
      if (r < 0) continue;
      got += static_cast<size_t>(r);
    }
    Busy(work);
    size_t sent = 0;
    if (keeper) {
      auto out = k.SendAndWatch(buf, sizeof buf);
      if (out.taken && out.sent > 0) sent = static_cast<size_t>(out.sent);
    }
    while (sent < sizeof buf) {
      ssize_t w = ::send(fd, buf + sent, sizeof buf - sent, MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += static_cast<size_t>(w);
    }
  }
}

void Run(int work, int calls, bool poll, bool keeper) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int s = ::accept(l, nullptr, nullptr);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread server(Serve, s, work, calls, keeper);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(calls));
  char buf[100] = {};
  for (int i = 0; i < calls; ++i) {
    auto t = Clock::now();
    if (::send(c, buf, sizeof buf, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buf)) break;
    if (!RecvAll(c, buf, sizeof buf, poll ? MSG_DONTWAIT : 0)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  ::shutdown(c, SHUT_RDWR);
  server.join();
  ::close(c);
  ::close(s);
  ::close(l);
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double x : us) sum += x;
  std::printf("%-30s work %3d us, client %s: p50 %6.1f  mean %6.1f  p90 %6.1f us\n",
              keeper ? "replies through the keeper" : "replies by the serving thread", work,
              poll ? "polls" : "sleeps", us[us.size() / 2], sum / static_cast<double>(us.size()),
              us[us.size() * 9 / 10]);
}

}  // namespace

int main(int argc, char** argv) {
  int work = 30, calls = 20000;
  bool poll = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-work") && i + 1 < argc) work = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-calls") && i + 1 < argc) calls = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-poll")) poll = true;
    else {
      std::fprintf(stderr, "usage: reply_wakeup [-work us] [-calls n] [-poll]\n");
      return 2;
    }
  }
  for (int round = 0; round < 2; ++round) {
    Run(work, calls, poll, false);
    Run(work, calls, poll, true);
  }
}
