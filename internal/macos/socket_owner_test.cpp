// The socket owner lookup in tables of the kernel's /proc/net format, and
// the rule built on it: loopback clients of our own user or root.
#include "macos/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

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
// and 0xA002 (uid 1001).
constexpr char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2254 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
    "   1: 0100007F:2254 0100007F:A000 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
    "   2: 0100007F:A000 0100007F:2254 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n"
    "   3: 0100007F:A001 0100007F:2254 01 00000000:00000000 00:00000000 00000000     0        0 4 1\n"
    "   4: 0100007F:A002 0100007F:2254 01 00000000:00000000 00:00000000 00000000  1001        0 5 1\n";
constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:A003 0000000000000000FFFF00000100007F:2254 01 00000000:00000000 00:00000000 00000000  1002        0 6 1\n";

TEST(SocketOwnerTest, SocketOwnerIsFoundFromTheClientsSide) {
  auto server = V4("127.0.0.1", 0x2254);
  struct Case {
    uint16_t client_port;
    bool v6_table;
    std::optional<uint32_t> want;
  } cases[] = {
      {0xA000, false, 1000},  // not confused with our own end of the same connection
      {0xA001, false, 0},
      {0xA002, false, 1001},
      {0xA003, true, 1002},   // an IPv6 socket reaching us through a mapped address
      {0xA003, false, std::nullopt},
      {0xA009, false, std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = FindSocketUid(k.v6_table ? kTcp6 : kTcp, k.v6_table, V4("127.0.0.1", k.client_port),
                             server);
    EXPECT_EQ(got, k.want) << std::hex << k.client_port;
  }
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
  EXPECT_FALSE(LocalPeerAllowed(peer(V4("10.0.0.5", 0xA000)), 1000, tables(*dir))) << "not loopback";
  EXPECT_FALSE(LocalPeerAllowed(peer(V4("127.0.0.1", 0xA000)), 1000, tables(*dir + "/missing")))
      << "an owner that cannot be looked up is not let in";
  EXPECT_TRUE(IsLoopback(V6("::1", 1)));
  EXPECT_TRUE(IsLoopback(V6("::ffff:127.0.0.1", 1)));
  EXPECT_FALSE(IsLoopback(V6("::ffff:192.168.1.1", 1)));
  (void)base::RemoveAll(*dir);
}

TEST(SocketOwnerTest, TheKernelNamesTheOwnerOfARealConnection) {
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

  EXPECT_EQ(ClientSocketOwner(p), ::geteuid());
  EXPECT_EQ(ClientSocketOwner(p), ClientSocketUid(p)) << "the kernel and the tables agree";
  EXPECT_TRUE(LocalPeerAllowed(p, static_cast<uint32_t>(::geteuid())));
  PeerInfo nobody = p;
  reinterpret_cast<sockaddr_in&>(nobody.peer).sin_port = 0;  // no socket has these ends
  EXPECT_EQ(ClientSocketOwner(nobody), std::nullopt);
  ::close(cfd);
  ::close(sfd);
  ::close(lfd);
}

}  // namespace
}  // namespace halvora::macos