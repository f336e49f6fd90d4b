/*
 * Runs the table parser on hand-made rows, the whole lookup against this test process's own
 * listening socket, and FlagValue on both flag spellings.
 */
#include "macos/port_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvora::macos {
namespace {

TEST(PortListener, ListeningInodesTakesOnlyListenersOfThePort) {
  // 0x1F93 = 8083; state 0A is LISTEN, 01 ESTABLISHED.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
      "   1: 0100007F:1F93 0100007F:D2C4 01 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
      "   2: 0100007F:1F94 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1\n"
      "   3: 00000000:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 444 1\n";
  // Only rows 0 and 3 count: row 1 is on 8083 but established, row 2 listens on 8084, and row 3
  // listens on all addresses.
  EXPECT_EQ(ListeningInodes(table, 8083), (std::vector<unsigned long>{111, 444}));
  EXPECT_TRUE(ListeningInodes(table, 80).empty());
  EXPECT_TRUE(ListeningInodes("", 8083).empty());
}

TEST(PortListener, FindsThisProcessListeningAndNothingOnceClosed) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left at zero, so the kernel picks a free port, which getsockname reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  auto l = FindPortListener(port);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->pid, ::getpid());
  EXPECT_EQ(l->program, "macos_test");
  ::close(fd);
  // Once the socket is closed, no row listens on the port, so the lookup finds nothing.
  EXPECT_FALSE(FindPortListener(port).has_value());
}

TEST(PortListener, FlagValueReadsBothSpellings) {
  const std::vector<std::string> argv = {"/x/halvora", "-listen", "127.0.0.1:9", "--cache=/c", "-no-browser"};
  EXPECT_EQ(FlagValue(argv, "cache"), "/c");
  EXPECT_EQ(FlagValue(argv, "listen"), "127.0.0.1:9");
  EXPECT_EQ(FlagValue(argv, "mount"), "");
  // A flag given as the last word has no value to take, so it reads as absent.
  EXPECT_EQ(FlagValue({"halvora", "-cache"}, "cache"), "");
}

}  // namespace
}  // namespace halvora::macos
