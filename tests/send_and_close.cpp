// A client that another local user runs against one of the daemon's ports,
// the way a program that wants in without being let in would: it first
// opens a crowd of connections that each send a request and stay open, so
// the daemon has plenty to do, then sends each of its requests on a
// connection of its own and closes that connection at once. The requests'
// connections are closed before the daemon can answer, so whether one was
// carried out shows only in what it changed.
//
//   send_and_close PORT CROWD < records
//
// Standard input holds records, each its length in decimal, a line feed,
// then its bytes: the first is what every connection of the crowd sends,
// the others are the requests. Once no process holds the client's end of
// any request's connection any more (what the kernel lists for it is a
// time-wait entry, or nothing), it prints the client port of each request,
// one a line, closes the crowd and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "macos/socket_owner.h"

namespace {

sockaddr_storage Loopback(uint16_t port) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to = Loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void SendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;  // the daemon may have closed it already
    at += static_cast<size_t>(n);
  }
}

// True while some process (the daemon's view aside) still holds a full
// socket at the client's end: its owner is then still ours, and a check
// made now would not show what a late one shows.
bool ClientEndStillFull(uint16_t server_port, uint16_t client_port) {
  std::ifstream f("/proc/net/tcp");
  std::stringstream ss;
  ss << f.rdbuf();
  auto e = halvora::macos::FindSocket(ss.str(), false, Loopback(client_port), Loopback(server_port));
  return e && (e->inode != 0 || e->uid != 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: send_and_close PORT CROWD < records\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int crowd = std::atoi(argv[2]);
  std::string in(std::istreambuf_iterator<char>(std::cin), {});
  std::vector<std::string> records;
  for (size_t at = 0; at < in.size();) {
    size_t nl = in.find('\n', at);
    if (nl == std::string::npos) break;
    size_t len = std::strtoul(in.c_str() + at, nullptr, 10);
    records.push_back(in.substr(nl + 1, len));
    at = nl + 1 + len;
  }
  if (records.empty()) {
    std::fprintf(stderr, "no records\n");
    return 2;
  }

  std::vector<int> held;
  for (int i = 0; i < crowd; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    SendAll(fd, records[0]);
    held.push_back(fd);
  }
  std::vector<uint16_t> sent;
  for (size_t i = 1; i < records.size(); ++i) {
    int fd = Connect(port);
    if (fd < 0) continue;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    SendAll(fd, records[i]);
    ::close(fd);
    sent.push_back(ntohs(me.sin_port));
  }
  // The crowd stays until every request's end has turned into what a late
  // check finds; that takes a moment, bounded here only against a hang.
  auto sent_at = std::chrono::steady_clock::now();
  auto give_up = sent_at + std::chrono::seconds(30);
  for (size_t i = 0; i < sent.size() && std::chrono::steady_clock::now() < give_up;) {
    if (ClientEndStillFull(port, sent[i])) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      ++i;
    }
  }
  for (uint16_t p : sent) std::printf("%u\n", p);
  std::fflush(stdout);
  for (int fd : held) ::close(fd);
  std::fprintf(stderr, "%zu held, %zu sent, their ends let go of after %lld ms\n", held.size(), sent.size(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - sent_at)
                                          .count()));
  return 0;
}
