// A purge from Recently Deleted against the real daemon on its simulated
// cloud: files synced, deleted and purged at once, before the deletes the
// daemon queued for the cloud have run (its uploader is busy with a slow
// upload meanwhile), leave no copy in the cloud folder (live or in its
// trash), and the cloud's use drops by their bytes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class DaemonPurge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d_.Start({{"HV_SIM_UPLOAD_BPS", "1000000"}}, false));
    ASSERT_TRUE(d_.KeepFilesLocal());
  }

  // The names of the regular files in a folder of the cloud's.
  std::set<std::string> CloudFiles(const std::string& sub = "") {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(d_.cache_ + "/simulated-cloud" + sub, ec)) {
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    }
    return out;
  }

  int64_t CloudUsed() {
    json s = d_.Status();
    return s.is_object() && s["quota"].is_object() ? s["quota"].value("used_bytes", int64_t{-1}) : -1;
  }

  RunningDaemon d_{"hv-purge-"};
};

TEST_F(DaemonPurge, PurgingAtOnceLeavesNoCloudCopy) {
  httplib::Client cli("127.0.0.1", d_.port_);
  cli.set_read_timeout(30);
  const std::vector<std::pair<std::string, size_t>> files = {{"a.bin", 100'000}, {"b.bin", 200'000}, {"c.bin", 300'000}};
  for (const auto& [name, size] : files) {
    httplib::MultipartFormDataItems form = {{"files", std::string(size, name[0]), name, "application/octet-stream"}};
    auto r = cli.Post("/api/files/upload", form);
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
  }
  ASSERT_EQ(d_.Call("POST", "/api/actions/sync").status, 200);
  json listing = d_.Call("GET", "/api/files?path=/").json;
  std::vector<int64_t> inodes;
  std::set<std::string> ids;
  for (const auto& n : listing["nodes"]) {
    ASSERT_EQ(n["state"], "SYNCED") << n.dump();
    inodes.push_back(n["inode"]);
    ids.insert(n.value("gdrive_id", ""));
  }
  ASSERT_EQ(inodes.size(), 3u) << listing.dump();
  for (const auto& id : ids) ASSERT_TRUE(CloudFiles().contains(id)) << id;
  const int64_t usedBefore = CloudUsed();
  ASSERT_GE(usedBefore, 600'000);

  // A long upload keeps the uploader, which also runs the queued cloud
  // deletes, busy.
  {
    httplib::MultipartFormDataItems form = {{"files", std::string(8'000'000, 's'), "slow.bin", "application/octet-stream"}};
    auto r = cli.Post("/api/files/upload", form);
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
  }
  ASSERT_TRUE(Eventually([&] { return CloudFiles().size() == 4; })) << "the slow upload never started";

  // Deleted and purged straight away: the deletes queued for the cloud
  // have not run yet.
  for (int64_t inode : inodes) {
    auto r = cli.Delete("/api/files/" + std::to_string(inode));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }
  json deleted = d_.Call("GET", "/api/deleted").json;
  json entryIDs = json::array();
  for (const auto& f : deleted["files"]) entryIDs.push_back(f["id"]);
  ASSERT_EQ(entryIDs.size(), 3u) << deleted.dump();
  Reply p = d_.Call("POST", "/api/deleted/purge", json{{"ids", entryIDs}}.dump());
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.json, json({{"purged", 3}, {"errors", json::array()}}));

  // Whatever the uploader does next, no copy comes back or stays.
  ASSERT_TRUE(Eventually([&] { return d_.Status()["stats"].value("pending_ops", -1) == 0; }, 30s))
      << d_.Status()["stats"].dump();
  for (const auto& id : ids) {
    EXPECT_FALSE(CloudFiles().contains(id)) << id << " still live in the cloud";
    EXPECT_FALSE(CloudFiles("/.trash").contains(id)) << id << " still in the cloud's trash";
  }
  // Once the long upload is in, the cloud holds it alone.
  ASSERT_TRUE(Eventually(
      [&] {
        json nodes = d_.Call("GET", "/api/files?path=/").json["nodes"];
        for (const auto& n : nodes)
          if (n["name"] == "slow.bin") return n["state"] == "SYNCED";
        return false;
      },
      60s))
      << d_.Call("GET", "/api/files?path=/").body << "\n"
      << d_.Call("GET", "/api/activity").body.substr(0, 3000);
  EXPECT_EQ(CloudUsed(), usedBefore - 600'000 + 8'000'000) << "the cloud still counts the purged bytes";
}

}  // namespace
}  // namespace halvora::testing
