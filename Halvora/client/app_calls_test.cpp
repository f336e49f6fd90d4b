/*
 * Runs an httplib server on a free loopback port in a second thread and drives ReadStatus,
 * RequestMount and RequestShare against it. It checks the parsed results, what the share request
 * carries, the error replies, and what each call gives once the server has stopped.
 */
#include "Halvora/client/app_calls.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace halvora::app {
namespace {

// A stand-in daemon: what the app sends and how it reads the answers,
// including a refusal with a 4xx status and a daemon that is gone.
TEST(AppCalls, StatusMountAndShareAgainstAStandIn) {
  httplib::Server server;
  std::atomic<int> mounts{0};
  std::string shareType, shareBody;
  // Guards shareType and shareBody, which are written on the server's thread and read on the
  // test's.
  std::mutex mu;
  server.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"mount":{"mounted":true},"gdrive_connected":false})", "application/json");
  });
  // A JSON array parses but is not an object, so ReadStatus must give nothing.
  server.Get("/junk/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[1]", "application/json");
  });
  server.Post("/api/mount", [&](const httplib::Request&, httplib::Response& res) {
    ++mounts;
    // RequestMount still passes back the body of a 500 reply, as the check below expects.
    res.status = 500;
    res.set_content(R"({"error":"mount folder is not empty"})", "application/json");
  });
  server.Post("/api/share", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      shareType = req.get_header_value("Content-Type");
      shareBody = req.body;
    }
    auto j = nlohmann::json::parse(req.body);
    if (j["path"] == "/etc/passwd") {
      res.status = 404;
      res.set_content(R"({"error":"not in the drive"})", "application/json");
      return;
    }
    res.set_content(nlohmann::json{{"link", "https://l/" + j["path"].get<std::string>()}}.dump(),
                    "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";

  auto status = ReadStatus(base + "api/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["mount"]["mounted"], true);
  EXPECT_FALSE(ReadStatus(base + "junk/api/status").has_value());

  EXPECT_EQ(RequestMount(base), R"({"error":"mount folder is not empty"})");
  EXPECT_EQ(mounts.load(), 1);

  const ShareAnswer ok = RequestShare(base, "/d/a b", true);
  EXPECT_EQ(ok.link, std::optional<std::string>("https://l//d/a b"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(shareType, "application/json");
    EXPECT_EQ(nlohmann::json::parse(shareBody), (nlohmann::json{{"path", "/d/a b"}, {"anyone", true}}));
  }
  const ShareAnswer refused = RequestShare(base, "/etc/passwd", false);
  EXPECT_FALSE(refused.link.has_value());
  // The 404 body's lower-case message comes back capitalised in the answer's error.
  EXPECT_EQ(refused.error, "Not in the drive");

  server.stop();
  t.join();
  // With the server stopped, every call sees status 0: no status, an empty mount reply and
  // kServiceNotAnswering.
  EXPECT_FALSE(ReadStatus(base + "api/status").has_value());
  EXPECT_EQ(RequestMount(base), "");
  EXPECT_EQ(RequestShare(base, "/d/a", false).error, kServiceNotAnswering);
}

}  // namespace
}  // namespace halvora::app
