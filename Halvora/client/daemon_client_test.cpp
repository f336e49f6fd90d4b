#include "Halvora/client/daemon_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace halvora::app {
namespace {

// The probe counts only a 200 as up: a daemon answering with an error, a
// closed port and a status that comes later than the probe waits are all
// down, and a status slower than the old 1.5 s limit is still up.
TEST(HealthProbe, OnlyA200InTimeIsUp) {
  httplib::Server server;
  server.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Get("/broken/api/status", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.Get("/slow/api/status", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  // Bound and listening already: connections wait for the accept loop.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  EXPECT_TRUE(HttpHealthProber(base + "/api/status").IsUp());
  EXPECT_FALSE(HttpHealthProber(base + "/broken/api/status").IsUp());
  EXPECT_TRUE(HttpHealthProber(base + "/slow/api/status").IsUp());
  EXPECT_EQ(HttpGet(base + "/api/status", std::chrono::seconds(30)).body, "{}");
  EXPECT_EQ(HttpGet(base + "/slow/api/status", std::chrono::milliseconds(300)).status, 0);

  server.stop();
  t.join();
  EXPECT_FALSE(HttpHealthProber(base + "/api/status").IsUp());
}

}  // namespace
}  // namespace halvora::app
