// What clients can hold or send to the dashboard's listener, against the
// real daemon: another local user is turned away before anything changes, a
// body past the limit is refused without being kept, the status answers
// while slow clients and event streams hold connections, and kept-alive
// requests are answered at once rather than after a delayed acknowledgement.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmdrun/runner.h"
#include "running_daemon.h"
#include "server/testing/raw_client.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using server::testing::RawClient;
using namespace std::chrono_literals;

class DaemonLimits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d_.Start({}, false)); }

  std::string Head(const std::string& method, const std::string& path, const std::string& more = "") const {
    return method + " " + path + " HTTP/1.1\r\nHost: " + d_.Addr() + "\r\n" + more;
  }

  // A figure of the daemon's /proc/<pid>/status, in kB.
  long ProcStatusKb(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(d_.Pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
  }

  RunningDaemon d_{"hv-limits-"};
};

TEST_F(DaemonLimits, AnotherLocalUserGets403AndChangesNothing) {
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"PUT", "/api/settings", R"({"stale_days": 7})"},
      {"POST", "/api/oauth/credentials", R"({"installed": {"client_id": "x", "client_secret": "y"}})"},
      {"POST", "/api/unmount", ""},
      {"POST", "/api/mount", ""},
      {"GET", "/api/activity", ""},
      {"GET", "/api/events", ""},
  };
  auto curl = [&](bool otherUser, const Case& c) {
    std::vector<std::string> argv;
    if (otherUser) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {"curl", "-s", "-m", "5", "-w", "\n%{http_code}", "-X", c.method});
    if (!c.body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", c.body});
    argv.push_back("http://" + d_.Addr() + c.path);
    auto out = cmdrun::SystemRunner().Run({.argv = argv, .timeout = 10s});
    return out ? out->out : std::string("could not run: ") + out.error().message();
  };
  // The same client as this user is served: what the other user meets is
  // the rule, not a broken request.
  EXPECT_TRUE(curl(false, {"GET", "/api/activity", ""}).ends_with("\n200"));
  for (const Case& c : cases) {
    std::string out = curl(true, c);
    EXPECT_TRUE(out.ends_with("\n403")) << c.method << " " << c.path << ": " << out;
    EXPECT_EQ(json::parse(out.substr(0, out.rfind('\n')), nullptr, false), json({{"error", "forbidden"}})) << out;
  }
  json settings = d_.Call("GET", "/api/settings").json;
  EXPECT_EQ(settings.value("stale_days", 0), 30);
  struct stat st;
  EXPECT_NE(::stat((d_.cache_ + "/credentials.json").c_str(), &st), 0);
  EXPECT_NE(d_.Log().find("not a local client of this user"), std::string::npos);
}

TEST_F(DaemonLimits, BodyPastOneMebibyteIs413WithoutBeingRead) {
  // A declared length past the limit is answered before a byte of the
  // body is sent, and that connection is closed.
  RawClient declared(d_.port_);
  ASSERT_TRUE(declared.Send(Head("PUT", "/api/settings",
                                 "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n")));
  ASSERT_TRUE(declared.ReadToEnd(3s)) << declared.received();
  EXPECT_TRUE(declared.received().starts_with("HTTP/1.1 413")) << declared.received();
  EXPECT_NE(declared.received().find(R"({"error":"request body too large"})"), std::string::npos);

  // A chunked body has no length to check first: it is cut off at the
  // limit, so 64 MiB of it must not reach the daemon's memory.
  long peakBefore = ProcStatusKb("VmHWM");
  RawClient chunked(d_.port_);
  ASSERT_TRUE(chunked.Send(Head("PUT", "/api/settings", "Transfer-Encoding: chunked\r\n\r\n")));
  const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  for (int i = 0; i < 64 && chunked.Send(chunk); ++i) {
  }
  ASSERT_TRUE(chunked.ReadUntil("\r\n\r\n", 60s)) << chunked.received();
  EXPECT_TRUE(chunked.received().starts_with("HTTP/1.1 413")) << chunked.received();
  EXPECT_LT(ProcStatusKb("VmHWM") - peakBefore, 32 * 1024) << "kB of peak memory taken by the body";

  // A body within the limit is still read and served.
  Reply ok = d_.Call("PUT", "/api/settings", R"({"stale_days": 12, "exclude_patterns": [")" +
                                                 std::string(512 * 1024, 'x') + R"("]})");
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
}

TEST_F(DaemonLimits, StatusAnswersWhileSlowClientsAndStreamsHoldConnections) {
  // Clients that never finish their request head, and more event streams
  // than the daemon keeps places for. (The bench holds ten times as many;
  // here they would take the ephemeral ports other tests bind.)
  std::vector<std::unique_ptr<RawClient>> slow, streams;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawClient>(d_.port_));
    ASSERT_TRUE(slow.back()->Send(Head("GET", "/api/status")));
  }
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<RawClient>(d_.port_));
    ASSERT_TRUE(streams.back()->Send(Head("GET", "/api/events", "\r\n")));
  }
  int greeted = 0, refused = 0;
  for (auto& s : streams) {
    ASSERT_TRUE(s->ReadUntil("\r\n\r\n", 60s)) << "an event stream got no answer";
    if (s->received().starts_with("HTTP/1.1 200")) ++greeted;
    if (s->received().starts_with("HTTP/1.1 503")) {
      ++refused;
      EXPECT_TRUE(s->ReadUntil(R"({"error":"too many event streams"})", 60s)) << s->received();
    }
  }
  EXPECT_EQ(greeted, 64);
  EXPECT_EQ(refused, 36);

  // The status is answered while every slow client still holds its place:
  // a starved status would come only once their heads timed out and they
  // were cut off. (How fast it comes is measured in bench/http_load.sh.)
  for (int i = 0; i < 20; ++i) {
    Reply r = d_.Call("GET", "/api/status");
    EXPECT_EQ(r.status, 200);
  }
  int held = 0;
  for (auto& s : slow) {
    (void)s->ReadSome(std::chrono::steady_clock::now());
    held += !s->eof() && s->received().empty();
  }
  EXPECT_EQ(held, 100) << "slow clients were cut off before the status was answered";
}

// Many requests on one kept-alive connection are all answered on it. That
// the answers do not wait for the client's delayed acknowledgement is
// checked on the socket itself (FrontDoorTest), and timed in
// bench/http_load.sh.
TEST_F(DaemonLimits, KeptAliveRequestsAreAllAnsweredOnOneConnection) {
  httplib::Client c("127.0.0.1", d_.port_);
  c.set_keep_alive(true);
  for (int i = 0; i < 30; ++i) {
    auto r = c.Get("/api/activity");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Uploads whose bodies trickle in (a byte every two seconds never trips a
// read time-out): every other route is still answered at once, and each
// trickle is cut off with 408 once a window passes with too little of its
// body, rather than holding its place for ever.
TEST_F(DaemonLimits, TricklingUploadsStarveNoOtherRouteAndAreCutOff) {
  constexpr int kTrickles = 40;
  const std::string boundary = "trickle";
  std::vector<std::unique_ptr<RawClient>> trickles;
  for (int i = 0; i < kTrickles; ++i) {
    trickles.push_back(std::make_unique<RawClient>(d_.port_));
    ASSERT_TRUE(trickles.back()->Send(
        Head("POST", "/api/files/upload",
             "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: 1000000\r\n\r\n--" +
                 boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"t.bin\"\r\n\r\n")));
  }
  auto answered = [&](const RawClient& c) { return c.received().find("\r\n\r\n") != std::string::npos; };
  auto trickle = [&] {
    for (auto& c : trickles) {
      if (!answered(*c)) (void)c->Send("x");
      (void)c->ReadSome(std::chrono::steady_clock::now() + 3ms);
    }
  };
  // Other routes, while the trickles go on: each round is answered while
  // no trickle has been cut off yet, so nothing waited for a trickle's
  // place to be freed. (Their answer times are in bench/http_load.sh.)
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0, roundsBeforeAnyCut = 0;
  while (std::chrono::steady_clock::now() - start < 8s) {
    trickle();
    for (const char* path : {"/api/files?path=/", "/api/activity", "/api/deleted"}) {
      Reply r = d_.Call("GET", path);
      EXPECT_EQ(r.status, 200) << path;
    }
    ++rounds;
    trickle();
    if (std::none_of(trickles.begin(), trickles.end(), [&](const auto& c) { return answered(*c); })) {
      ++roundsBeforeAnyCut;
    }
    std::this_thread::sleep_for(2s);
  }
  EXPECT_GE(roundsBeforeAnyCut, 1) << "other routes waited for trickling uploads to be cut off (" << rounds
                                   << " rounds)";

  // Every trickle is answered 408, a few places at a time.
  int cut = 0;
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end) {
    trickle();
    cut = 0;
    for (auto& c : trickles) cut += answered(*c);
    if (cut == kTrickles) break;
    std::this_thread::sleep_for(2s);
  }
  EXPECT_EQ(cut, kTrickles) << "trickling uploads answered";
  for (auto& c : trickles) {
    EXPECT_TRUE(c->received().starts_with("HTTP/1.1 408")) << c->received().substr(0, 200);
  }
  EXPECT_NE(trickles[0]->received().find("the upload stalled"), std::string::npos) << trickles[0]->received();
  EXPECT_EQ(d_.Call("GET", "/api/files?path=/").json["nodes"].size(), 0u) << "no stalled upload left a file";
}

}  // namespace
}  // namespace halvora::testing
