// The Docker and Xcode panels' routes and the cleanup progress they report
// into, on a machine where neither tool is installed.
#include <gtest/gtest.h>

#include <thread>

#include "devclean/system_root.h"
#include "devtools/docker.h"
#include "devtools/devtools.h"
#include "server/testing/handler_fixture.h"

namespace halvora::server {
namespace {

// Points the system root and home at the test folder and stubs dockerOnDaemonPath to return an
// empty string, keeping the old function for TearDown; systemRoot is reset to a function returning
// an empty string, not to a saved value.
class DevToolHandlersTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    devclean::systemRoot = [d = dir_] { return d + "/sys"; };
    devtools::home = [h = home_] { return h; };
    savedDocker_ = devtools::dockerOnDaemonPath;
    devtools::dockerOnDaemonPath = [] { return std::string(); };
  }
  void TearDown() override {
    HandlerTest::TearDown();
    devclean::systemRoot = [] { return std::string(); };
    devtools::dockerOnDaemonPath = savedDocker_;
  }
  // Repeats the request every 10 ms, up to 3000 times, until it fails or answers without scanning;
  // a missing "scanning" key counts as still scanning. On timeout it records a failure and returns
  // null.
  nlohmann::json Settle(const std::string& method, const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
      auto a = Call(method, path);
      if (a.status != 200 || !a.json.value("scanning", true)) return a.json;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << path << " still scanning";
    return {};
  }
  std::function<std::string()> savedDocker_;
};

// The bare prefix leaves an empty tool name and gets 404, while extra or trailing segments still
// read the report. The POST has no refresh and a report exists, so it starts no scan and returns
// the same result.
TEST_F(DevToolHandlersTest, ReportReadsWhateverFollowsTheToolName) {
  Start();
  EXPECT_EQ(Call("GET", "/api/devtools/podman").status, 404);
  EXPECT_EQ(Call("GET", "/api/devtools/podman").json["error"], "unknown tool");
  auto bare = Call("GET", "/api/devtools/");
  EXPECT_EQ(bare.status, 404) << bare.body;

  auto first = Call("GET", "/api/devtools/docker/anything");
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.json.contains("scanning") && first.json.contains("busy") && first.json.contains("result"));
  auto a = Settle("GET", "/api/devtools/docker/anything");
  EXPECT_EQ(a["result"]["tool"], "docker");
  EXPECT_EQ(a["result"]["available"], false);
  auto b = Settle("POST", "/api/devtools/docker");
  EXPECT_EQ(b["result"], a["result"]);
  auto x = Settle("GET", "/api/devtools/xcode/");
  EXPECT_EQ(x["result"]["tool"], "xcode");
}

// Numeric ids count as nothing selected. Settling the docker report first keeps the clean from a
// 409. Nothing is freed, so the counter is never written and reads 0; the xcode progress has an
// empty title since no xcode clean ran.
TEST_F(DevToolHandlersTest, CleanRefusalsAndItsProgress) {
  Start();
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"GET", "/api/devtools/xcode/clean", "", 405, "POST required"},
      {"POST", "/api/devtools/xcode/clean", "", 400, "nothing selected"},
      {"POST", "/api/devtools/xcode/clean", R"({"ids":[]})", 400, "nothing selected"},
      {"POST", "/api/devtools/docker/clean", R"({"ids":[1]})", 400, "nothing selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json.value("error", ""), c.error);
  }

  (void)Settle("GET", "/api/devtools/docker");
  auto a = Call("POST", "/api/devtools/docker/clean", R"({"ids":["build_cache"]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["freed_bytes"], 0);
  EXPECT_TRUE(a.json["errors"].is_array());
  auto p = Call("GET", "/api/clean/progress?kind=docker");
  EXPECT_EQ(p.json["title"], "Cleaning up Docker");
  EXPECT_EQ(p.json["active"], false);
  EXPECT_EQ(Call("GET", "/api/clean/progress?kind=xcode").json["title"], "");
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), 0);
}

}  // namespace
}  // namespace halvora::server
