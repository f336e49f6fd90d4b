// A load for the dashboard's listener, run by bench/http_load.sh: it holds
// slow clients (connections that send a request head one byte a second and
// reconnect when the daemon closes them) and event streams, and meanwhile
// requests one path at a fixed rate over kept-alive connections. Latency is
// counted from when each request was due, not from when it was sent, so a
// stalled connection shows as the wait it caused.
//
//   http_load -port P [-slow N] [-streams N] [-rate R] [-conns C] [-seconds S] [-path /api/status]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Slow clients: each sends its request line at once and then one header
// byte a second, never the blank line that ends the head.
void HoldSlow(int port, int n, Clock::time_point end, std::atomic<long>& reconnects) {
  const std::string start = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
  std::vector<int> fds(n, -1);
  while (Clock::now() < end) {
    for (int& fd : fds) {
      if (fd >= 0) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        char c;
        if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
          ::close(fd);
          fd = -1;
          ++reconnects;
        } else if (!SendAll(fd, "a")) {
          ::close(fd);
          fd = -1;
          ++reconnects;
        }
      }
      if (fd < 0) {
        fd = Connect(port);
        if (fd >= 0 && !SendAll(fd, start)) {
          ::close(fd);
          fd = -1;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Event streams, read and thrown away until the end.
void HoldStreams(int port, int n, Clock::time_point end, std::atomic<int>& served, std::atomic<int>& refused) {
  const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<pollfd> ps;
  std::vector<std::string> heads;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, req)) continue;
    ps.push_back({fd, POLLIN, 0});
    heads.emplace_back();
  }
  char buf[4096];
  while (Clock::now() < end) {
    if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
    for (size_t i = 0; i < ps.size(); ++i) {
      if (ps[i].fd < 0 || !(ps[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t k = ::recv(ps[i].fd, buf, sizeof buf, 0);
      if (heads[i].size() < 12 && k > 0) {
        heads[i].append(buf, static_cast<size_t>(std::min<ssize_t>(k, 12)));
        if (heads[i].size() >= 12) (heads[i].starts_with("HTTP/1.1 200") ? served : refused)++;
      }
      if (k <= 0) {
        ::close(ps[i].fd);
        ps[i].fd = -1;
      }
    }
  }
  for (auto& p : ps)
    if (p.fd >= 0) ::close(p.fd);
}

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, slow = 0, streams = 0, conns = 8, seconds = 10;
  double rate = 1000;
  std::string path = "/api/status";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-port") port = std::atoi(v.c_str());
    else if (k == "-slow") slow = std::atoi(v.c_str());
    else if (k == "-streams") streams = std::atoi(v.c_str());
    else if (k == "-rate") rate = std::atof(v.c_str());
    else if (k == "-conns") conns = std::atoi(v.c_str());
    else if (k == "-seconds") seconds = std::atoi(v.c_str());
    else if (k == "-path") path = v;
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  if (port <= 0 || conns <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: http_load -port P [-slow N] [-streams N] [-rate R] [-conns C] [-seconds S] [-path P]\n");
    return 2;
  }

  // The held connections settle for two seconds before the measurement.
  auto holdEnd = Clock::now() + std::chrono::seconds(seconds + 3);
  std::atomic<long> reconnects{0};
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> holders;
  if (slow > 0) holders.emplace_back(HoldSlow, port, slow, holdEnd, std::ref(reconnects));
  if (streams > 0) holders.emplace_back(HoldStreams, port, streams, holdEnd, std::ref(served), std::ref(refused));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::mutex mu;
  std::vector<double> ms;
  std::atomic<long> errors{0};
  auto start = Clock::now() + std::chrono::milliseconds(100);
  auto end = start + std::chrono::seconds(seconds);
  auto period = std::chrono::duration<double>(conns / rate);
  std::vector<std::thread> clients;
  for (int c = 0; c < conns; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client cl("127.0.0.1", port);
      cl.set_keep_alive(true);
      cl.set_read_timeout(30);
      std::vector<double> mine;
      auto first = start + std::chrono::duration_cast<Clock::duration>(period * (static_cast<double>(c) / conns));
      for (long k = 0;; ++k) {
        auto due = first + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(k));
        if (due >= end) break;
        std::this_thread::sleep_until(due);
        auto r = cl.Get(path);
        if (!r || r->status != 200) ++errors;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      }
      std::lock_guard lock(mu);
      ms.insert(ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  std::sort(ms.begin(), ms.end());
  std::printf("GET %s at %.0f req/s over %d kept-alive connections for %d s: %zu requests, %ld errors\n",
              path.c_str(), rate, conns, seconds, ms.size(), errors.load());
  std::printf("latency from due time, ms: p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n",
              Percentile(ms, 0.5), Percentile(ms, 0.9), Percentile(ms, 0.99), Percentile(ms, 0.999),
              ms.empty() ? 0.0 : ms.back());
  for (auto& t : holders) t.join();
  if (streams > 0) std::printf("event streams: %d served, %d refused (of %d)\n", served.load(), refused.load(), streams);
  if (slow > 0) std::printf("slow clients: %d held, %ld closed by the daemon and reopened\n", slow, reconnects.load());
  return errors.load() == 0 ? 0 : 1;
}
