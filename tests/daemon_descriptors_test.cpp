// The daemon under a small descriptor limit, from outside: started with a
// soft limit below its hard one it takes the hard one; started under
// `ulimit -n 1024` (soft and hard) with more than a thousand clients that
// connect and never finish a request, its owner still gets the status (with
// the drive mounted) and the settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "running_daemon.h"

namespace halvora::testing {
namespace {

using namespace std::chrono_literals;

// "Max open files" of a process: soft and hard.
std::pair<std::string, std::string> OpenFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream f(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    f >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(DaemonDescriptors, TheSoftLimitIsRaisedToTheHardOne) {
  RunningDaemon d("hv-fdlimit-");
  d.wrap_ = {"/usr/bin/prlimit", "--nofile=1024:4096", "--"};
  ASSERT_TRUE(d.Start({}, false));
  EXPECT_EQ(OpenFilesLimit(d.Pid()), std::make_pair(std::string("4096"), std::string("4096")));
}

TEST(DaemonDescriptors, HalfOpenConnectionsLeaveTheOwnerHisStatusAndSettings) {
  // This test's own end of the connections needs room too.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit raised = mine;
  raised.rlim_cur = raised.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  if (raised.rlim_cur < 2000) GTEST_SKIP() << "this process may not hold enough connections";

  RunningDaemon d("hv-fdlimit-");
  d.wrap_ = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
  const bool mount = CanMount();
  ASSERT_TRUE(d.Start({{"HV_AUTOMOUNT_PERIOD_MS", "200"}}, mount));
  ASSERT_EQ(OpenFilesLimit(d.Pid()), std::make_pair(std::string("1024"), std::string("1024")));
  if (mount) { ASSERT_TRUE(Eventually([&] { return d.Mounted(); })) << d.Log(); }

  // Clients that connect and then send nothing, or half a request head.
  std::vector<int> held;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(d.port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string half = "GET /api/status HTTP/1.1\r\nHost: " + d.Addr() + "\r\n";
  for (int i = 0; i < 1100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    held.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    if (i % 2 == 1) (void)!::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  }
  // Until the daemon has taken them all in.
  std::this_thread::sleep_for(1s);
  int descriptors = OpenDescriptors(d.Pid());

  for (int i = 0; i < 5; ++i) {
    Reply s = d.Call("GET", "/api/status");
    ASSERT_EQ(s.status, 200) << s.body.substr(0, 300) << "\n" << d.Log().substr(0, 2000);
    if (mount) {
      EXPECT_EQ(s.json["mount"].value("mounted", false), true) << s.json["mount"].dump();
    }
    Reply settings = d.Call("GET", "/api/settings");
    EXPECT_EQ(settings.status, 200) << settings.body.substr(0, 300);
  }
  EXPECT_EQ(d.Log().find("not a local client of this user"), std::string::npos) << "the owner was refused";
  EXPECT_LT(descriptors, 1024) << "descriptors the daemon held with the clients connected";

  for (int fd : held) ::close(fd);
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
  ::setrlimit(RLIMIT_NOFILE, &mine);
}

}  // namespace
}  // namespace halvora::testing
