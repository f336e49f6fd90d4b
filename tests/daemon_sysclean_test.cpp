// The system junk cleaner against the real daemon on a scratch home and
// temporary folder: a scan, a clean of picked categories with one item kept
// through "exclude", then the disk, the activity log and the rescan.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <map>
#include <set>

#include "home_files.h"
#include "running_daemon.h"
#include "walk/testing/tree.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using walk::testing::Exists;
using walk::testing::Sized;


// A scan leaves out categories that found nothing: null then.
json Category(const json& result, const std::string& id) {
  for (const json& c : result["categories"])
    if (c["id"] == id) return c;
  return {};
}

// Item path to its bytes, for one category of a scan result.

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

json ScanNow(RunningDaemon& d) {
  json scan;
  EXPECT_TRUE(Eventually([&] {
    scan = d.Call("POST", "/api/system/scan").json;
    scan = d.Call("GET", "/api/system/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>() && scan["result"].is_object();
  }, std::chrono::seconds(60))) << scan.dump();
  return scan["result"];
}

// A program working in a folder while the test runs: a child of the test,
// so the daemon sees it in /proc like any other user's program.
class WorkingIn {
 public:
  explicit WorkingIn(const std::string& dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(1);
      for (;;) ::pause();
    }
  }
  ~WorkingIn() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// A Linux home as a user has one: a browser's and an editor's caches, a
// Trash with its notes, rotated logs, installers downloaded a while ago,
// and (the daemon runs as root here) apt's packages and /var/log's rotated
// logs under the daemon's own system root.
TEST(DaemonSystemJunk, ALinuxHomeShowsAndCleansWhatItsUserExpects) {
  RunningDaemon d("hv-sysjunk-linux-");
  const std::string h = d.home_, sys = d.sys_;
  const std::string browser = h + "/.cache/mozilla";
  Sized(browser + "/firefox/abc.default-release/cache2/entries/0A1B", 700000);
  const std::string editor = h + "/.cache/Code";
  Sized(editor + "/CachedData/1a2b/chrome.js", 400000);
  const std::string thumbs = h + "/.cache/thumbnails";
  Sized(thumbs + "/large/0f0e.png", 400000);
  const std::string trashed = Sized(h + "/.local/share/Trash/files/report.pdf", 90000);
  const std::string note = Sized(h + "/.local/share/Trash/info/report.pdf.trashinfo", 80);
  const std::string rotated = Sized(h + "/.local/state/editor/logs/editor.log.1", 30000);
  const std::string packed = Sized(h + "/.local/state/editor/logs/editor.log.2.gz", 10000);
  const std::string deb = Sized(h + "/Downloads/google-chrome-stable_current_amd64.deb", 120000);
  Age(deb, 10);
  const std::string appimage = Sized(h + "/Downloads/Obsidian-1.5.3.AppImage", 150000);
  Age(appimage, 10);
  const std::string freshDeb = Sized(h + "/Downloads/just-downloaded.deb", 50000);
  const std::string aptDeb = Sized(sys + "/var/cache/apt/archives/curl_7.88.1-10_amd64.deb", 70000);
  const std::string oldSyslog = Sized(sys + "/var/log/syslog.1", 20000);
  const std::string oldAuth = Sized(sys + "/var/log/auth.log.2.gz", 5000);
  const std::string liveSyslog = Sized(sys + "/var/log/syslog", 20000);
  WorkingIn viewer(thumbs + "/large");
  ASSERT_TRUE(d.Start({}, false));

  const json before = ScanNow(d);
  EXPECT_EQ(Paths(before, "caches"), (std::set<std::string>{browser, editor})) << before.dump();
  EXPECT_EQ(Paths(before, "trash"), std::set<std::string>{trashed}) << before.dump();
  EXPECT_EQ(Paths(before, "user_logs"), (std::set<std::string>{rotated, packed})) << before.dump();
  EXPECT_EQ(Paths(before, "installers"), (std::set<std::string>{deb, appimage})) << before.dump();
  EXPECT_EQ(Paths(before, "system_caches"), std::set<std::string>{aptDeb}) << before.dump();
  EXPECT_EQ(Paths(before, "system_logs"), (std::set<std::string>{oldSyslog, oldAuth})) << before.dump();
  EXPECT_EQ(Category(before, "system_logs")["kind"], "admin");

  const std::vector<std::string> picked = {"caches", "trash", "user_logs", "installers", "system_caches",
                                           "system_logs"};
  int64_t want = 0;
  for (const std::string& id : picked)
    for (const auto& [path, bytes] : Items(before, id)) want += bytes;
  auto clean = d.Call("POST", "/api/system/clean", json{{"categories", picked}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body << d.Log();
  EXPECT_EQ(clean.json["errors"], json::array()) << clean.body;
  EXPECT_EQ(clean.json["removed"], 10) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"], want) << clean.body;

  // Both halves of the trashed file are gone, as a file manager empties it.
  for (const std::string& gone : {browser, editor, trashed, note, rotated, packed, deb, appimage, aptDeb,
                                  oldSyslog, oldAuth})
    EXPECT_FALSE(Exists(gone)) << gone;
  for (const std::string& kept : {thumbs + "/large/0f0e.png", freshDeb, liveSyslog})
    EXPECT_TRUE(Exists(kept)) << kept;
  EXPECT_TRUE(Exists(h + "/.local/share/Trash/files")) << "the Trash itself stays";
}

// The daemon's standard error goes to a log at the top of the cache folder:
// the daemon writes it, so it is not offered and a clean of the logs leaves
// it, and what the clean says it freed is the other log alone.
TEST(DaemonSystemJunk, TheLogTheDaemonWritesIsNotOfferedNorRemoved) {
  RunningDaemon d("hv-sysjunk-own-log-");
  // The daemon's standard error goes to a log at the top of ~/.cache, where
  // a program's stray logs are offered.
  d.logDir_ = d.home_ + "/.cache";
  const std::string old = Sized(d.logDir_ + "/updater.log", 9000);
  ASSERT_TRUE(d.Start({}, false));
  const std::string stderrLink = "/proc/" + std::to_string(d.Pid()) + "/fd/2";
  const std::string own = ReadLink(stderrLink);
  ASSERT_EQ(own.substr(0, own.rfind('/')), d.logDir_) << own;
  ASSERT_TRUE(own.ends_with(".log")) << own;

  const json before = ScanNow(d);
  EXPECT_EQ(Paths(before, "user_logs"), std::set<std::string>{old}) << before.dump();
  auto clean = d.Call("POST", "/api/system/clean", R"({"categories":["user_logs"]})");
  ASSERT_EQ(clean.status, 200) << clean.body << d.Log();
  EXPECT_EQ(clean.json["removed"], 1) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"], Items(before, "user_logs")[old]) << clean.body;
  EXPECT_EQ(clean.json["pending_bytes"], 0) << clean.body;
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(own));
  EXPECT_EQ(ReadLink(stderrLink), own);
}

}  // namespace
}  // namespace halvora::testing
