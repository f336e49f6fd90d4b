// The socket owner lookup in tables of the kernel's /proc/net format, and
// the rule built on it: loopback clients of our own user or root.
#include "macos/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"

namespace halvora::macos {
namespace {

sockaddr_storage V4(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  return s;
}

sockaddr_storage V6(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &in6.sin6_addr);
  return s;
}

// Lines in the kernel's format: our server listens on 127.0.0.1:8788
// (0x2254); clients connect from ports 0xA000 (uid 1000), 0xA001 (uid 0)
// and 0xA002 (uid 1001). Past them, ends no process holds: a time-wait
// entry (uid 0, no inode) in each of the states it can show, and uid
// 1001's socket just closed (its owner kept, its inode gone); and uid
// 1000's socket half-closed but still held.
constexpr char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2254 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
    "   1: 0100007F:2254 0100007F:A000 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
    "   2: 0100007F:A000 0100007F:2254 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n"
    "   3: 0100007F:A001 0100007F:2254 01 00000000:00000000 00:00000000 00000000     0        0 4 1\n"
    "   4: 0100007F:A002 0100007F:2254 01 00000000:00000000 00:00000000 00000000  1001        0 5 1\n"
    "   5: 0100007F:A004 0100007F:2254 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n"
    "   6: 0100007F:A005 0100007F:2254 05 00000000:00000000 03:00001770 00000000     0        0 0 3\n"
    "   7: 0100007F:A006 0100007F:2254 04 00000001:00000000 01:00000014 00000000  1001        0 0 2\n"
    "   8: 0100007F:A007 0100007F:2254 05 00000000:00000000 00:00000000 00000000  1000        0 9 1\n";
constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:A003 0000000000000000FFFF00000100007F:2254 01 00000000:00000000 00:00000000 00000000  1002        0 6 1\n";

TEST(SocketOwnerTest, SocketHolderIsFoundFromTheClientsSide) {
  auto server = V4("127.0.0.1", 0x2254);
  struct Case {
    uint16_t client_port;
    bool v6_table;
    bool listed;
    std::optional<uint32_t> holder;
  } cases[] = {
      {0xA000, false, true, 1000},  // not confused with our own end of the same connection
      {0xA001, false, true, 0},
      {0xA002, false, true, 1001},
      {0xA003, true, true, 1002},   // an IPv6 socket reaching us through a mapped address
      {0xA003, false, false, std::nullopt},
      {0xA009, false, false, std::nullopt},
      {0xA004, false, true, std::nullopt},  // time-wait: listed under uid 0, held by nobody
      {0xA005, false, true, std::nullopt},  // time-wait still showing FIN_WAIT2
      {0xA006, false, true, std::nullopt},  // closed by its process, not yet time-wait
      {0xA007, false, true, 1000},          // half-closed, still held
  };
  for (const auto& k : cases) {
    auto got = FindSocket(k.v6_table ? kTcp6 : kTcp, k.v6_table, V4("127.0.0.1", k.client_port), server);
    EXPECT_EQ(got.has_value(), k.listed) << std::hex << k.client_port;
    EXPECT_EQ(got ? HolderUid(*got) : std::nullopt, k.holder) << std::hex << k.client_port;
  }
  // Our own listener, found by its ends, is no connection anyone holds.
  auto listener = FindSocket(kTcp, false, server, V4("0.0.0.0", 0));
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->state, 0x0A);
  EXPECT_EQ(HolderUid(*listener), std::nullopt);
}

TEST(SocketOwnerTest, RuleWantsLoopbackAndOurUserOrRoot) {
  auto dir = base::MakeTempDir("socket-owner-proc");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(base::WriteFileAtomic(*dir + "/tcp", kTcp, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(*dir + "/tcp6", kTcp6, 0600));
  auto server = V4("127.0.0.1", 0x2254);
  auto peer = [&](sockaddr_storage client) { return PeerInfo{client, server}; };
  auto tables = [&](const std::string& d) {
    return [d](const PeerInfo& p) { return ClientSocketUid(p, d); };
  };
  EXPECT_TRUE(LocalPeerAllowed(peer(V4("127.0.0.1", 0xA000)), 1000, tables(*dir)));
  EXPECT_TRUE(LocalPeerAllowed(peer(V4("127.0.0.1", 0xA001)), 1000, tables(*dir))) << "root";
  EXPECT_FALSE(LocalPeerAllowed(peer(V4("127.0.0.1", 0xA002)), 1000, tables(*dir))) << "another user";
  EXPECT_TRUE(LocalPeerAllowed(peer(V4("127.0.0.1", 0xA003)), 1002, tables(*dir))) << "found in tcp6";
  EXPECT_FALSE(LocalPeerAllowed(peer(V4("127.0.0.1", 0xA009)), 1000, tables(*dir))) << "unknown socket";
  EXPECT_FALSE(LocalPeerAllowed(peer(V4("127.0.0.1", 0xA004)), 1000, tables(*dir))) << "time-wait is not root";
  EXPECT_FALSE(LocalPeerAllowed(peer(V4("127.0.0.1", 0xA006)), 1001, tables(*dir))) << "closed, even its owner";
  EXPECT_FALSE(LocalPeerAllowed(peer(V4("10.0.0.5", 0xA000)), 1000, tables(*dir))) << "not loopback";
  EXPECT_FALSE(LocalPeerAllowed(peer(V4("127.0.0.1", 0xA000)), 1000, tables(*dir + "/missing")))
      << "an owner that cannot be looked up is not let in";
  EXPECT_TRUE(IsLoopback(V6("::1", 1)));
  EXPECT_TRUE(IsLoopback(V6("::ffff:127.0.0.1", 1)));
  EXPECT_FALSE(IsLoopback(V6("::ffff:192.168.1.1", 1)));
  (void)base::RemoveAll(*dir);
}

// A real connection through its life: the kernel names the client's owner
// while the client holds its end, half-closed too, and nobody once the
// client has closed it, above all not root when only a time-wait entry,
// which the kernel lists under uid 0, is left.
TEST(SocketOwnerTest, TheKernelNamesTheHolderOfARealConnection) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  PeerInfo p;
  len = sizeof p.peer;
  int sfd = ::accept(lfd, reinterpret_cast<sockaddr*>(&p.peer), &len);
  ASSERT_GE(sfd, 0);
  len = sizeof p.local;
  ::getsockname(sfd, reinterpret_cast<sockaddr*>(&p.local), &len);
  const auto me = static_cast<uint32_t>(::geteuid());

  EXPECT_EQ(ClientSocketOwner(p), me);
  EXPECT_EQ(ClientSocketOwner(p), ClientSocketUid(p)) << "the kernel and the tables agree";
  EXPECT_TRUE(LocalPeerAllowed(p, me));
  PeerInfo nobody = p;
  reinterpret_cast<sockaddr_in&>(nobody.peer).sin_port = 0;  // no socket has these ends
  EXPECT_EQ(ClientSocketOwner(nobody), std::nullopt);
  PeerInfo listener{p.local, {}};  // the kernel would answer with our listener
  reinterpret_cast<sockaddr_in&>(listener.local).sin_family = AF_INET;
  reinterpret_cast<sockaddr_in&>(listener.local).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  reinterpret_cast<sockaddr_in&>(listener.local).sin_port = htons(1);
  EXPECT_EQ(ClientSocketOwner(listener), std::nullopt);

  ASSERT_EQ(::shutdown(cfd, SHUT_WR), 0);
  EXPECT_EQ(ClientSocketOwner(p), me) << "half-closed and still held";

  // Closed: from that moment its process no longer holds it. Our end then
  // closes too, and the client's end becomes a time-wait entry.
  ::close(cfd);
  EXPECT_EQ(ClientSocketOwner(p), std::nullopt);
  EXPECT_EQ(ClientSocketUid(p), std::nullopt);
  ::close(sfd);
  std::optional<SocketEntry> entry;
  for (int i = 0; i < 2000; ++i) {  // the last FIN crosses loopback: a moment
    std::ifstream f("/proc/net/tcp");
    std::stringstream ss;
    ss << f.rdbuf();
    entry = FindSocket(ss.str(), false, p.peer, p.local);
    if (entry && entry->state == TCP_TIME_WAIT) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->state, TCP_TIME_WAIT);
  EXPECT_EQ(entry->uid, 0u) << "listed under root";
  EXPECT_EQ(ClientSocketOwner(p), std::nullopt);
  EXPECT_EQ(ClientSocketUid(p), std::nullopt);
  EXPECT_FALSE(LocalPeerAllowed(p, me));
  EXPECT_FALSE(LocalPeerAllowed(p, 12345)) << "a time-wait entry is not root's";
  ::close(lfd);
}

}  // namespace
}  // namespace halvora::macos