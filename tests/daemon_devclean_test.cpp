// The developer cleaner end to end against the real daemon: a fake home
// with a project, its scan over HTTP, a clean, the history, and the
// reinstall through a login shell whose search path holds a fake npm.
#include <gtest/gtest.h>

#include "running_daemon.h"
#include "walk/testing/tree.h"

namespace halvora::testing {
namespace {

using walk::testing::File;
using walk::testing::Sized;

TEST(DaemonDevClean, ScanCleanHistoryAndReinstall) {
  RunningDaemon d("hv-devclean-");
  std::string project = d.home_ + "/Projects/web";
  File(project + "/package.json", "{}");
  Sized(project + "/node_modules/dep/index.js", 50000);
  Sized(project + "/src/app.js", 2000);
  std::string bin = d.root_ + "/bin";
  File(bin + "/npm", "#!/bin/sh\nmkdir node_modules && echo added 1 package\n", 0755);
  File(bin + "/fakeshell", "#!/bin/sh\nPATH=\"" + bin + ":$PATH\" exec /bin/sh -c \"$2\"\n", 0755);
  ASSERT_TRUE(d.Start({{"SHELL", bin + "/fakeshell"}}, false));

  auto first = d.Call("GET", "/api/dev/scan");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.json["scanning"].get<bool>());
  nlohmann::json scan;
  ASSERT_TRUE(Eventually([&] {
    scan = d.Call("GET", "/api/dev/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>();
  }));
  ASSERT_TRUE(scan["result"]["items"].is_array()) << scan.dump();
  nlohmann::json item;
  for (const auto& it : scan["result"]["items"])
    if (it["path"] == project + "/node_modules") item = it;
  ASSERT_TRUE(item.is_object()) << scan.dump();
  EXPECT_EQ(item["rebuild"], "npm install");
  EXPECT_EQ(scan["result"]["roots"], nlohmann::json::array({d.home_ + "/Projects"}));

  auto clean = d.Call("POST", "/api/dev/clean", nlohmann::json{{"paths", {item["path"]}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(clean.json["removed"], 1);
  EXPECT_EQ(clean.json["freed_bytes"], item["bytes"]);
  EXPECT_FALSE(walk::testing::Exists(project + "/node_modules"));

  auto history = d.Call("GET", "/api/dev/history").json;
  ASSERT_EQ(history["items"].size(), 1u) << history.dump();
  EXPECT_EQ(history["items"][0]["present"], false);
  EXPECT_EQ(history["items"][0]["can_run"], true);
  int64_t id = history["items"][0]["id"];

  auto started = d.Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {id}}}.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  nlohmann::json job;
  ASSERT_TRUE(Eventually([&] {
    job = d.Call("GET", "/api/dev/rebuild/job").json;
    return job.is_object() && !job["active"].get<bool>();
  }, std::chrono::seconds(60)));
  EXPECT_EQ(job["tasks"][0]["status"], "ok") << job.dump();
  EXPECT_NE(std::find(job["log"].begin(), job["log"].end(), "added 1 package"), job["log"].end()) << job.dump();

  history = d.Call("GET", "/api/dev/history").json;
  EXPECT_EQ(history["items"][0]["present"], true);
  EXPECT_GT(history["items"][0]["restored_at"].get<int64_t>(), 0);
  auto activity = d.Call("GET", "/api/activity").json;
  bool restored = false, deleted = false;
  for (const auto& a : activity) {
    restored = restored || a["event_type"] == "devrestore";
    deleted = deleted || a["event_type"] == "devclean";
  }
  EXPECT_TRUE(restored) << activity.dump();
  EXPECT_TRUE(deleted) << activity.dump();
}

}  // namespace
}  // namespace halvora::testing
