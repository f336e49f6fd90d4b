// The system junk cleaner against the real daemon on a scratch home and
// temporary folder: a scan, a clean of picked categories with one item kept
// through "exclude", then the disk, the activity log and the rescan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <map>
#include <set>

#include "running_daemon.h"
#include "walk/testing/tree.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using walk::testing::Exists;
using walk::testing::Sized;

void Age(const std::string& path, int days) {
  const time_t t = ::time(nullptr) - static_cast<time_t>(days) * 86400;
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

// A scan leaves out categories that found nothing: null then.
json Category(const json& result, const std::string& id) {
  for (const json& c : result["categories"])
    if (c["id"] == id) return c;
  return {};
}

// Item path to its bytes, for one category of a scan result.
std::map<std::string, int64_t> Items(const json& result, const std::string& id) {
  std::map<std::string, int64_t> out;
  const json category = Category(result, id);
  if (category.is_null()) return out;
  for (const json& it : category["items"]) out[it["path"]] = it["bytes"].get<int64_t>();
  return out;
}

std::set<std::string> Paths(const json& result, const std::string& id) {
  std::set<std::string> out;
  for (const auto& [path, bytes] : Items(result, id)) out.insert(path);
  return out;
}

TEST(DaemonSystemJunk, CleanRemovesPickedItemsKeepsTheExcludedOneAndRescans) {
  RunningDaemon d("hv-sysjunk-");
  const std::string h = d.home_;
  const std::string editorLogs = h + "/Library/Logs/Editor";
  Sized(editorLogs + "/editor.log", 20000);
  const std::string oldLog = Sized(h + "/Library/Logs/sync.log", 9000);
  const std::string crash = Sized(h + "/Library/Logs/DiagnosticReports/Editor-2026.crash", 6000);
  const std::string editorCache = h + "/Library/Caches/org.example.editor";
  Sized(editorCache + "/blob", 400000);
  const std::string playerCache = h + "/Library/Caches/org.example.player";
  Sized(playerCache + "/blob", 300000);
  const std::string installer = Sized(h + "/Downloads/Setup.dmg", 70000);
  Age(installer, 10);
  const std::string notes = Sized(h + "/Downloads/notes.txt", 70000);
  Age(notes, 10);
  const std::string oldBuild = d.tmp_ + "/build-1234";
  Age(Sized(oldBuild + "/out.o", 12000), 5);
  Age(oldBuild, 5);
  const std::string freshTemp = Sized(d.tmp_ + "/fresh.txt", 12000);
  ASSERT_TRUE(d.Start({}, false));

  auto first = d.Call("GET", "/api/system/scan");
  ASSERT_EQ(first.status, 200) << first.body;
  json scan;
  ASSERT_TRUE(Eventually([&] {
    scan = d.Call("GET", "/api/system/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>() && scan["result"].is_object();
  }, std::chrono::seconds(60))) << scan.dump();
  const json before = scan["result"];

  EXPECT_EQ(Items(before, "user_logs").size(), 2u) << before.dump();
  ASSERT_TRUE(Items(before, "user_logs").contains(editorLogs)) << before.dump();
  ASSERT_TRUE(Items(before, "user_logs").contains(oldLog));
  ASSERT_TRUE(Items(before, "crash_reports").contains(crash)) << before.dump();
  ASSERT_TRUE(Items(before, "caches").contains(editorCache)) << before.dump();
  ASSERT_TRUE(Items(before, "caches").contains(playerCache));
  EXPECT_EQ(Paths(before, "installers"), std::set<std::string>{installer}) << before.dump();
  EXPECT_EQ(Items(before, "temp").size(), 1u) << before.dump();
  ASSERT_TRUE(Items(before, "temp").contains(oldBuild));

  const std::vector<std::string> picked = {"user_logs", "caches", "temp", "installers"};
  int64_t want = 0;
  int wantCount = 0;
  for (const std::string& id : picked) {
    for (const auto& [path, bytes] : Items(before, id)) {
      if (path == playerCache) continue;
      want += bytes;
      ++wantCount;
    }
  }
  ASSERT_GT(want, 0);

  auto clean = d.Call("POST", "/api/system/clean", json{{"categories", picked}, {"exclude", {playerCache}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body << d.Log();
  EXPECT_EQ(clean.json["errors"], json::array()) << clean.body;
  EXPECT_EQ(clean.json["removed"], wantCount) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"], want) << clean.body;

  for (const std::string& gone : {editorLogs, oldLog, editorCache, installer, oldBuild}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  // Kept: the excluded cache, a category not picked, what no category
  // lists, and the temporary file too young to be junk.
  for (const std::string& kept : {playerCache + "/blob", crash, notes, freshTemp}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }

  json activity = d.Call("GET", "/api/activity").json;
  int rows = 0;
  for (const json& a : activity) {
    if (a["event_type"] != "devclean" || a["path"] != "/system") continue;
    ++rows;
    EXPECT_EQ(a["message"], "System cleanup removed " + std::to_string(wantCount) + " item(s) of junk");
    EXPECT_EQ(a["bytes"], want);
  }
  EXPECT_EQ(rows, 1) << activity.dump();

  // The clean rescanned before it answered: the stored result already
  // shows what is left.
  const json after = d.Call("GET", "/api/system/scan").json["result"];
  ASSERT_TRUE(after.is_object());
  EXPECT_GE(after["scanned_at"].get<int64_t>(), before["scanned_at"].get<int64_t>());
  for (const char* emptied : {"user_logs", "temp", "installers"}) {
    EXPECT_TRUE(Category(after, emptied).is_null()) << emptied << " " << after.dump();
  }
  EXPECT_EQ(Paths(after, "caches"), std::set<std::string>{playerCache}) << after.dump();
  EXPECT_EQ(Items(after, "crash_reports"), Items(before, "crash_reports"));
  EXPECT_EQ(Category(after, "caches")["bytes"], Items(before, "caches")[playerCache]);
  EXPECT_EQ(after["total"].get<int64_t>(), before["total"].get<int64_t>() - want) << after.dump();
}

}  // namespace
}  // namespace halvora::testing
