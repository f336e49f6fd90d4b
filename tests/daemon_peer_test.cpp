// Requests that another local user sends and drops at once, behind a crowd
// of connections that keep the daemon busy, against the real daemon's
// dashboard and NFS port. The client's end of such a connection is soon a
// time-wait entry that the kernel lists under root; however late the
// daemon looks, none of those requests may be carried out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdrun/runner.h"
#include "macos/socket_owner.h"
#include "nfs3/testing/call_records.h"
#include "running_daemon.h"
#include "server/testing/raw_client.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each round: a crowd, then a batch of requests. Whether a late look meets a
// request's end already let go of depends on how busy the daemon is, so
// there are a few rounds.
constexpr int kCrowd = 200;
// The NFS port accepts as fast as connections come; what is queued ahead
// of a request there is what its listen backlog (64) holds.
constexpr int kQueued = 40;
constexpr int kRequests = 20;
constexpr int kRounds = 3;

sockaddr_storage LoopbackEnd(int port) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

// Runs send_and_close as uid against port: the crowd's record, then one
// connection per request. The client ports of the requests' connections.
std::vector<int> SendAndCloseAs(uid_t uid, int port, int crowdSize, const std::string& crowd,
                                const std::vector<std::string>& requests) {
  std::string input;
  input += std::to_string(crowd.size()) + "\n" + crowd;
  for (const std::string& r : requests) input += std::to_string(r.size()) + "\n" + r;
  auto out = cmdrun::SystemRunner().Run({.argv = {SEND_AND_CLOSE_BIN, std::to_string(port), std::to_string(crowdSize)},
                                         .input = input,
                                         .timeout = 120s,
                                         .as = cmdrun::Identity{uid, uid, {}}});
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->Describe() + ": " + out->err : out.error().message());
  std::vector<int> ports;
  if (!out) return ports;
  std::istringstream lines(out->out);
  for (int p; lines >> p;) ports.push_back(p);
  EXPECT_EQ(ports.size(), requests.size()) << out->err;
  return ports;
}

// Waits until the daemon has closed its end of each client port's
// connection to server_port, so that whatever it did for the request is
// done. Its end is still open while the kernel lists it established or
// waiting for our close; a connection not yet accepted shows the same.
void WaitUntilDaemonClosed(int server_port, const std::vector<int>& client_ports, const RunningDaemon& d) {
  for (int client : client_ports) {
    EXPECT_TRUE(Eventually([&] {
      std::ifstream f("/proc/net/tcp");
      std::stringstream ss;
      ss << f.rdbuf();
      auto e = macos::FindSocket(ss.str(), false, LoopbackEnd(server_port), LoopbackEnd(client));
      return !e || (e->state != TCP_ESTABLISHED && e->state != TCP_CLOSE_WAIT);
    })) << "the daemon never closed the connection from port " << client << "\n"
        << d.Log();
  }
}

// The daemon as root and as a user of its own; the stranger is a third uid.
struct Who {
  const char* name;
  uid_t daemon;
  uid_t stranger;
};
void PrintTo(const Who& w, std::ostream* os) { *os << w.name; }

class PeerDashboard : public ::testing::TestWithParam<Who> {};

TEST_P(PeerDashboard, RequestsSentAndDroppedByAnotherUserAreNotCarriedOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const Who who = GetParam();
  RunningDaemon d("hv-peer-http-");
  if (who.daemon != 0) d.RunAs(who.daemon, who.daemon);
  ASSERT_TRUE(d.Start({}, false));

  auto mkdir = [&](const std::string& name) {
    std::string body = json({{"parent_path", "/"}, {"name", name}}).dump();
    return "POST /api/files/mkdir HTTP/1.1\r\nHost: " + d.Addr() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const std::string crowd = "GET /api/status HTTP/1.1\r\nHost: " + d.Addr() + "\r\n\r\n";
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> requests;
    for (int i = 0; i < kRequests; ++i) {
      requests.push_back(mkdir("peer-" + std::to_string(round) + "-" + std::to_string(i)));
    }
    WaitUntilDaemonClosed(d.port_, SendAndCloseAs(who.stranger, d.port_, kCrowd, crowd, requests), d);
  }
  int made = 0;
  const json listing = d.Call("GET", "/api/files?path=/").json;
  for (const auto& n : listing["nodes"]) {
    made += n.value("name", "").starts_with("peer-");
  }
  EXPECT_EQ(made, 0) << "of " << kRounds * kRequests << " folders asked for by uid " << who.stranger;

  // The same request on a connection root holds, and keeps holding until
  // the answer comes, is carried out: what the stranger met is the rule,
  // not a broken request.
  server::testing::RawClient own(d.port_);
  ASSERT_TRUE(own.Send(mkdir("own")));
  ASSERT_TRUE(own.ReadUntil("\r\n\r\n", 60s)) << own.received();
  EXPECT_TRUE(own.received().starts_with("HTTP/1.1 201")) << own.received();
}

INSTANTIATE_TEST_SUITE_P(Daemons, PeerDashboard,
                         ::testing::Values(Who{"RootsDaemon", 0, 65534}, Who{"UsersDaemon", 65534, 4242}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerNfs, RemovesSentAndDroppedByAnotherUserAreNotCarriedOut) {
  using nfs3::testing::AcceptStatus;
  using nfs3::testing::CallRecord;
  using nfs3::testing::kMountProg;
  using nfs3::testing::kNfsProg;
  using nfs3::testing::NfsStatusOf;
  using nfs3::testing::RawConn;
  using nfs3::testing::Word;
  using nfs3::testing::Xdr;
  if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  RunningDaemon d("hv-peer-nfs-");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(Eventually([&] { return d.Mounted(); })) << d.Mount().dump() << "\n" << d.Log();
  int port = 0;
  ASSERT_TRUE(Eventually([&] { return (port = std::atoi(ReadWhole(d.cache_ + "/nfs-port").c_str())) > 0; }));
  auto victim = [](int n) { return "victim-" + std::to_string(n); };
  for (int n = 0; n < kRounds * kRequests; ++n) std::ofstream(d.mount_ + "/" + victim(n)) << "keep me";
  std::ofstream(d.mount_ + "/own") << "mine";

  // The root folder's handle, as the daemon's own user gets it.
  RawConn own(port);
  ASSERT_TRUE(own.ok());
  auto mnt = own.Call(CallRecord(1, kMountProg, 3, 1, 0, {}, Xdr().Opaque("/Halvora")), 20000);
  ASSERT_TRUE(mnt && AcceptStatus(*mnt) == 0 && Word(*mnt, 6) == 0) << "MNT /Halvora";
  ASSERT_LE(Word(*mnt, 7), 64u);
  const std::string root(mnt->data() + 32, Word(*mnt, 7));
  // Asked of the server itself: the mount may still remember a name.
  uint32_t xid = 10;
  auto exists = [&](const std::string& name) {
    auto r = own.Call(CallRecord(++xid, kNfsProg, 3, 3, 0, {}, Xdr().Opaque(root).Opaque(name)), 20000);
    EXPECT_TRUE(r && AcceptStatus(*r) == 0) << "LOOKUP " << name;
    return r && NfsStatusOf(*r) == 0;
  };
  for (int n = 0; n < kRounds * kRequests; ++n) ASSERT_TRUE(exists(victim(n)));
  auto remove = [&](uint32_t xid, const std::string& name) {
    std::vector<char> rec = CallRecord(xid, kNfsProg, 3, 12, 0, {}, Xdr().Opaque(root).Opaque(name));
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(rec.size()));
    return std::string(reinterpret_cast<const char*>(&mark), 4) + std::string(rec.begin(), rec.end());
  };
  const std::vector<char> null = CallRecord(1, kNfsProg, 3, 0);
  uint32_t nullMark = htonl(0x80000000u | static_cast<uint32_t>(null.size()));
  const std::string crowd = std::string(reinterpret_cast<const char*>(&nullMark), 4) + std::string(null.begin(), null.end());
  // The daemon is held still while the connections queue up, as a busy
  // machine would hold it, and goes on once every request's end is let go.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> requests;
    for (int i = 0; i < kRequests; ++i) {
      int n = round * kRequests + i;
      requests.push_back(remove(100 + n, victim(n)));
    }
    std::vector<int> ports;
    {
      ASSERT_EQ(::kill(d.Pid(), SIGSTOP), 0);
      Resume resume{d.Pid()};
      ports = SendAndCloseAs(65534, port, kQueued, crowd, requests);
    }
    WaitUntilDaemonClosed(port, ports, d);
  }
  int removed = 0;
  for (int n = 0; n < kRounds * kRequests; ++n) removed += !exists(victim(n));
  EXPECT_EQ(removed, 0) << "of " << kRounds * kRequests << " files uid 65534 asked to remove";

  // The same call from the daemon's own user is carried out.
  auto r = own.Call(CallRecord(++xid, kNfsProg, 3, 12, 0, {}, Xdr().Opaque(root).Opaque("own")), 20000);
  ASSERT_TRUE(r);
  EXPECT_EQ(AcceptStatus(*r), 0);
  EXPECT_EQ(NfsStatusOf(*r), 0u) << "REMOVE own";
  EXPECT_FALSE(exists("own"));
}

}  // namespace
}  // namespace halvora::testing
