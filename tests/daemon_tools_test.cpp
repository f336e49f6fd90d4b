// The duplicate finder and the space map through the real daemon's HTTP
// API, on a scratch home folder of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "running_daemon.h"

namespace halvora::testing {
namespace {

std::string Content(size_t n, char seed) {
  std::string s(n, seed);
  for (size_t i = 0; i < n; i += 997) s[i] = static_cast<char>(i * 7 + seed);
  return s;
}

void Write(const std::string& path, const std::string& data) {
  ASSERT_TRUE(base::MakeDirs(base::CleanPath(path + "/.."), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0644));
}

nlohmann::json Settle(const RunningDaemon& d, const std::string& path) {
  nlohmann::json snap;
  EXPECT_TRUE(Eventually([&] {
    snap = d.Call("GET", path).json;
    return snap.is_object() && !snap.value("scanning", true);
  }, std::chrono::seconds(60)))
      << snap.dump();
  return snap;
}

TEST(DaemonTools, FindsAndRemovesDuplicatesAndMapsTheHome) {
  RunningDaemon d("hv-daemon-tools-");
  std::string data = Content(3 << 20, 'q');
  Write(d.home_ + "/Documents/thesis.pdf", data);
  Write(d.home_ + "/Downloads/thesis (1).pdf", data);
  Write(d.home_ + "/Downloads/other.pdf", Content(3 << 20, 'r'));
  Write(d.home_ + "/Downloads/node_modules/thesis.pdf", data);
  ASSERT_TRUE(d.Start({}, false));

  auto snap = Settle(d, "/api/dupes/scan");
  ASSERT_TRUE(snap["result"].is_object()) << snap.dump();
  EXPECT_EQ(snap["result"]["scanned"], 3);
  ASSERT_EQ(snap["result"]["groups"].size(), 1u);
  auto group = snap["result"]["groups"][0];
  EXPECT_EQ(group["wasted"], 3 << 20);
  EXPECT_EQ(group["kind"], "document");
  ASSERT_EQ(group["files"].size(), 2u);
  std::string extra = group["files"][1]["path"];
  std::string kept = group["keep"];

  auto r = d.Call("POST", "/api/dupes/remove", nlohmann::json{{"paths", {extra, kept}}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["removed"], 0);
  EXPECT_EQ(r.json["errors"].size(), 1u);
  r = d.Call("POST", "/api/dupes/remove", nlohmann::json{{"paths", {extra}}}.dump());
  EXPECT_EQ(r.json["removed"], 1) << r.body;
  EXPECT_EQ(::access(extra.c_str(), F_OK), -1);
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
  EXPECT_EQ(d.Call("GET", "/api/dupes/scan").json["result"]["groups"].size(), 0u);

  auto map = Settle(d, "/api/spacemap");
  ASSERT_TRUE(map["result"].is_object()) << map.dump();
  EXPECT_EQ(map["result"]["root"]["name"], "This computer");
  EXPECT_GE(map["result"]["measured"].get<int64_t>(), 2 * (3 << 20));
  EXPECT_GT(map["result"]["used"].get<int64_t>(), 0);

  r = d.Call("GET", "/api/clean/progress?kind=docker");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["active"], false);
  r = d.Call("POST", "/api/reveal", R"({"path":"/etc/passwd"})");
  EXPECT_EQ(r.status, 403);
}

}  // namespace
}  // namespace halvora::testing
