// The setup endpoints over loopback HTTP with a real store and fake mount
// manager and tiering engine: which settings values are taken and which are
// refused with their rule, the mount path guard, bad bodies and methods, "mount_wanted"
// around mounts and unmounts, the activity list, the file-manager opener
// and the launch agent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <functional>
#include <future>

#include "server/testing/handler_fixture.h"

// A manager shaped like the drive's: a status record with its own ToJSON
// beside it, and a path change that silently does nothing while busy.
namespace halvora::shaped {
// Fields are named as in the manager's own record, not as in MountView; the adapter test at the
// end checks that Mounting and MountPath come through as mounting and mountPath.
struct MountStatus {
  bool Mounted = false, Mounting = false;
  std::string MountPath;
};
// Only the path goes into this JSON, so when the view's json holds exactly this one key, the test
// knows it came from this function and was not built by the adapter.
inline nlohmann::ordered_json ToJSON(const MountStatus& s) { return {{"mount_path", s.MountPath}}; }
// Mount always succeeds and Unmount always fails with "busy", so the adapter test can see a
// failure pass through as a false status.
struct Manager {
  MountStatus st;
  MountStatus Status() { return st; }
  base::Status Mount() { return {}; }
  base::Status Unmount() { return base::Fail("busy"); }
  // Nothing is returned: while mounted or mounting, the change is dropped without a signal. The
  // adapter's true or false, checked below, can only come from the state it finds afterwards.
  void SetMountPath(const std::string& p) {
    if (!st.Mounted && !st.Mounting) st.MountPath = p;
  }
  std::string MountPath() const { return st.MountPath; }
};
// The three trigger calls are counted and every other method returns fixed values, so the test can
// see each call the tiering adapter forwards reach the engine it wraps.
struct Engine {
  int evicts = 0, syncs = 0, resets = 0;
  void TriggerEvict(bool) { ++evicts; }
  void TriggerSync() { ++syncs; }
  void ResetRootCache() { ++resets; }
  struct Pass {
    int64_t count = 0;
    std::optional<base::Error> error;
  };
  void TriggerUpload() {}
  Pass RunUploadPass(const base::Context&, bool) { return {}; }
  struct Evicted {
    int64_t files = 0, bytes = 0;
  };
  Evicted RunEvictionPass(bool) { return {}; }
  base::Status EvictNode(int64_t) { return {}; }
  Pass RunDriftSync(const base::Context&) { return {}; }
  base::Status RestoreMacFile(const base::Context&, int64_t) { return {}; }
  struct Repointed {
    int64_t repointed = 0, failed = 0;
  };
  // Two repointed and one failed are different numbers, so the test can see each field carried
  // into RepointCount and not swapped.
  Repointed RepointOffloadLinks() { return {2, 1}; }
  // The candidate's path and the mount argument are both copied into the node, which shows that
  // both arguments reached the engine.
  base::Result<db::Node> OffloadMacFile(const base::Context&, const scanner::Candidate& c, const std::string& mount,
                                        bool) {
    db::Node n;
    n.OriginPath = c.Path;
    n.Path = mount;
    return n;
  }
};
}  // namespace halvora::shaped

namespace halvora::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test prepares cfg_ and folders under home_ before Start; after it, live_ holds the
// published configuration and SavedConfig what the handler last wrote.
class SetupTest : public testing::HandlerTest {};

TEST_F(SetupTest, SettingsTakeValidValues) {
  // Desktop and Music are made on disk because a newly listed watched folder must exist. Documents
  // is only put in the current list and never made, so a case below shows an already-listed folder
  // passing though it is not there.
  ASSERT_EQ(::mkdir((home_ + "/Desktop").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_ + "/Music").c_str(), 0755), 0);
  cfg_.WatchedFolders = {home_ + "/Documents"};
  Start();
  // Each case starts from the same configuration; `check` sees the answer's
  // configuration and the defaults it started from.
  struct Case {
    std::string body;
    std::function<void(const json& got, const config::Config& was)> check;
  };
  const Case cases[] = {
      {R"({"min_free_disk_percent": 94, "stale_days": 7, "cache_cap_gb": 3})",
       [](const json& g, const config::Config&) {
         EXPECT_EQ(g["min_free_disk_percent"], 94);
         EXPECT_EQ(g["stale_days"], 7);
         EXPECT_EQ(g["cache_cap_gb"], 3);
       }},
      // At the maximum a value is kept.
      {R"({"stale_days": 36500, "cache_cap_gb": 1048576})",
       [](const json& g, const config::Config&) {
         EXPECT_EQ(g["stale_days"], 36500);
         EXPECT_EQ(g["cache_cap_gb"], 1048576);
       }},
      {R"({"debounce_seconds": 0, "min_offload_size_mb": 9})",
       [](const json& g, const config::Config&) {
         // Zero is the low end of debounce_seconds' range (0 to 315360000), while the other counts
         // start at 1.
         EXPECT_EQ(g["debounce_seconds"], 0);
         EXPECT_EQ(g["min_offload_size_mb"], 9);
       }},
      {R"({"block_spotlight": false})",
       [](const json& g, const config::Config&) {
         // Only the named key changes; the two other booleans keep the true they started with,
         // because keys the body does not name are not applied.
         EXPECT_EQ(g["block_spotlight"], false);
         EXPECT_EQ(g["block_quicklook"], true);
         EXPECT_EQ(g["auto_offload_mac_folders"], true);
       }},
      {R"({"auto_mount_on_start": true, "auto_offload_mac_folders": false, "block_quicklook": false})",
       [](const json& g, const config::Config&) {
         EXPECT_EQ(g["auto_mount_on_start"], true);
         EXPECT_EQ(g["auto_offload_mac_folders"], false);
         EXPECT_EQ(g["block_quicklook"], false);
         EXPECT_EQ(g["block_spotlight"], true);
       }},
      // Fields this endpoint never changes are left as they are.
      {R"({"provider_mode": "gdrive", "cache_dir": "/tmp/other", "listen_addr": "0.0.0.0:1",
           "evict_interval_mins": 1, "changes_poll_mins": 1})",
       [](const json& g, const config::Config& w) {
         EXPECT_EQ(g["provider_mode"], w.ProviderMode);
         EXPECT_EQ(g["cache_dir"], w.CacheDir);
         EXPECT_EQ(g["listen_addr"], w.ListenAddr);
         EXPECT_EQ(g["evict_interval_mins"], w.EvictIntervalMins);
         EXPECT_EQ(g["changes_poll_mins"], w.ChangesPollMins);
       }},
      // Watched folders inside the home, by "~" or in full; one the list
      // already held may be gone from the disk.
      {R"({"gdrive_root_folder": "Backup", "watched_folders": ["~/Desktop", ")" + home_ +
           R"(/Music", ")" + home_ + R"(/Documents"], "exclude_patterns": ["*.iso"]})",
       [this](const json& g, const config::Config&) {
         // "~/Desktop" is stored as it was written: the check resolves it against home, but the
         // stored list keeps the request's own text.
         EXPECT_EQ(g["gdrive_root_folder"], "Backup");
         EXPECT_EQ(g["watched_folders"], json({"~/Desktop", home_ + "/Music", home_ + "/Documents"}));
         EXPECT_EQ(g["exclude_patterns"], json({"*.iso"}));
       }},
      // A mount path is stored cleaned; only its last folder need not exist.
      {json{{"mount_path", home_ + "//Drive2/"}}.dump(),
       [this](const json& g, const config::Config&) { EXPECT_EQ(g["mount_path"], home_ + "/Drive2"); }},
      {json{{"mount_path", cfg_.MountPath}}.dump(),
       [](const json& g, const config::Config& w) { EXPECT_EQ(g["mount_path"], w.MountPath); }},
      {json{{"mount_path", cfg_.CacheDir + "-next"}}.dump(),
       [this](const json& g, const config::Config&) { EXPECT_EQ(g["mount_path"], cfg_.CacheDir + "-next"); }},
      {R"({"stale_days": null, "block_spotlight": null})",
       [](const json& g, const config::Config& w) {
         // Both keys are named but null, so each keeps its starting value and the change is still
         // accepted, saved and answered.
         EXPECT_EQ(g["stale_days"], w.StaleDays);
         EXPECT_EQ(g["block_spotlight"], w.BlockSpotlight);
       }},
  };
  // live_->Set(cfg_) resets the published configuration before each case, so every case is checked
  // against the same starting values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    live_->Set(cfg_);
    int evictsBefore = tiering_->evicts.load();
    // The counters accumulate across cases, so each case compares against its own starting count.
    // For example, the home_ + "//Drive2/" case answers home_ + "/Drive2", which differs from
    // cfg_.MountPath, so one repoint is expected; the case that sends cfg_.MountPath itself
    // expects none.
    int repointsBefore = tiering_->repoints.load();
    Answer a = Call("PUT", "/api/settings", c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    c.check(a.json, cfg_);
    // The offload links follow a mount path that moved, and only then.
    EXPECT_EQ(tiering_->repoints.load(), repointsBefore + (a.json["mount_path"] != cfg_.MountPath ? 1 : 0));
    // The answer is the published snapshot, and exactly what was saved.
    EXPECT_EQ(a.json, json::parse(config::ToJSON(*live_->Get()).dump()));
    // The handler answers with the very snapshot it passed to saveConfig, so the saved record and
    // the answer must match key for key.
    EXPECT_EQ(SavedConfig(), a.json);
    // Every accepted change triggers exactly one eviction, with force off (TriggerEvict(false)),
    // whether or not the body touched an eviction setting.
    EXPECT_EQ(tiering_->evicts.load(), evictsBefore + 1);
    EXPECT_EQ(tiering_->forcedEvicts.load(), 0);
  }
  // GET shows the last change.
  Answer got = Call("GET", "/api/settings");
  EXPECT_EQ(got.status, 200);
  // The last case was the null one, so the live values are cfg_'s own.
  EXPECT_EQ(got.json["stale_days"], cfg_.StaleDays);
  EXPECT_EQ(got.json["block_spotlight"], true);
}

// A value that breaks its rule is refused with the rule, and nothing of the
// body is taken: not even its valid fields.
TEST_F(SetupTest, SettingsThatBreakARuleAre400WithTheRule) {
  // outside lies in dir_, not under home_, so a link to it from inside the home must be refused
  // once links are resolved.
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (home_ + "/link-out").c_str()), 0);
  {
    // One plain file serves three cases: a watched "folder" that is not a folder, a mount path
    // that is a file, and a mount path whose parent is a file.
    std::ofstream f(home_ + "/plain.txt");
    f << "x";
  }
  Start();
  struct Case {
    std::string body;
    std::string error;
  };
  // 9223372036854775807 still decodes, so it reaches the range rule and gets its message, whereas
  // 18446744073709551615 in the next test fails decoding. The first case pairs a bad stale_days
  // with a valid min_free_disk_percent of 30, which must not be taken either.
  const Case cases[] = {
      {R"({"stale_days": 0, "min_free_disk_percent": 30})", "stale_days must be a whole number from 1 to 36500"},
      {R"({"stale_days": 9223372036854775807})", "stale_days must be a whole number from 1 to 36500"},
      {R"({"min_free_disk_percent": 95})", "min_free_disk_percent must be a whole number from 1 to 94"},
      {R"({"cache_cap_gb": -1})", "cache_cap_gb must be a whole number from 1 to 1048576"},
      {R"({"cache_cap_gb": 1048577})", "cache_cap_gb must be a whole number from 1 to 1048576"},
      {R"({"debounce_seconds": -1})", "debounce_seconds must be a whole number from 0 to 315360000"},
      {R"({"min_offload_size_mb": 0})", "min_offload_size_mb must be a whole number from 1 to 1073741824"},
      {R"({"gdrive_root_folder": ""})", "gdrive_root_folder must be a plain folder name"},
      {R"({"gdrive_root_folder": "a/b/../../.."})", "gdrive_root_folder must be a plain folder name"},
      {R"({"gdrive_root_folder": ".."})", "gdrive_root_folder must be a plain folder name"},
      {R"({"gdrive_root_folder": "tab\there"})", "gdrive_root_folder must be a plain folder name"},
      {R"({"watched_folders": []})", "watched_folders must name at least one folder"},
      {R"({"watched_folders": ["/"]})", "watched_folders: / is not inside the home folder"},
      {R"({"watched_folders": ["/usr"]})", "watched_folders: /usr is not inside the home folder"},
      {R"({"watched_folders": ["../.."]})", "watched_folders: ../.. is not an absolute path"},
      {json{{"watched_folders", json::array({home_ + "/../.."})}}.dump(), "is not inside the home folder"},
      {json{{"watched_folders", json::array({home_})}}.dump(), "is not inside the home folder"},
      {R"({"watched_folders": ["~/link-out"]})", "watched_folders: ~/link-out is not inside the home folder"},
      {R"({"watched_folders": ["~/missing"]})", "watched_folders: ~/missing is not an existing folder"},
      {R"({"watched_folders": ["~/plain.txt"]})", "watched_folders: ~/plain.txt is not a folder"},
      {R"({"exclude_patterns": []})", "exclude_patterns must hold at least one pattern"},
      // A mount path must be absolute ("~" is not expanded: it would be the
      // daemon's home, or a folder named "~"), may not nest with the cache
      // (inside it, the cache itself, or above it), may not be a file, and
      // its parent must be an existing folder.
      {R"({"mount_path": "relative/drive"})", "mount_path must be an absolute path"},
      {R"({"mount_path": "~/Drive2"})", "mount_path must be an absolute path (a leading \"~\" is not expanded)"},
      {R"({"mount_path": "~"})", "mount_path must be an absolute path (a leading \"~\" is not expanded)"},
      {R"({"mount_path": "~alice/drive"})", "mount_path must be an absolute path"},
      {R"({"mount_path": ""})", "mount_path must be an absolute path"},
      {json{{"mount_path", home_ + "/plain.txt"}}.dump(), "mount_path must not be a file: " + home_ + "/plain.txt"},
      {json{{"mount_path", home_ + "/missing/drive"}}.dump(),
       "mount_path's parent folder must exist: " + home_ + "/missing"},
      {json{{"mount_path", home_ + "/plain.txt/drive"}}.dump(),
       "mount_path's parent folder must exist: " + home_ + "/plain.txt"},
      {json{{"mount_path", cfg_.CacheDir + "/blobs"}}.dump(), "outside the cache folder"},
      {json{{"mount_path", cfg_.CacheDir + "/"}}.dump(), "outside the cache folder"},
      {json{{"mount_path", cfg_.CacheDir + "/.."}}.dump(), "outside the cache folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Call("PUT", "/api/settings", c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    // A substring match lets the cases built from home_ or cfg_ paths check only the rule's
    // wording.
    EXPECT_NE(a.json.value("error", "").find(c.error), std::string::npos) << a.body;
  }
  // Even the first case's valid min_free_disk_percent of 30 is missing from the live
  // configuration: a refused body applies none of its fields.
  EXPECT_EQ(*live_->Get(), cfg_);
  // Null shows saveConfig was never reached.
  EXPECT_TRUE(SavedConfig().is_null());
  // Both checks fail before the write lock is taken, so no eviction is triggered and no links are
  // repointed.
  EXPECT_EQ(tiering_->evicts.load(), 0);
  EXPECT_EQ(tiering_->repoints.load(), 0);
}

TEST_F(SetupTest, SettingsRefuseBodiesThatAreNotAConfiguration) {
  Start();
  // Each body fails decoding, so all get the same generic message and not a rule. The last shows
  // that a valid stale_days beside a mount_path of the wrong type is not taken either.
  const char* bodies[] = {
      "{not json",
      "[1, 2]",
      "\"stale_days\"",
      R"({"stale_days": "7"})",
      R"({"stale_days": 1.5})",
      R"({"stale_days": 18446744073709551615})",
      R"({"block_spotlight": "no"})",
      R"({"watched_folders": ["Documents", 3]})",
      R"({"watched_folders": "Documents"})",
      R"({"mount_path": 5, "stale_days": 9})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // POST is accepted for a change just like PUT, so these bodies get past the method check and
    // reach the decoder.
    Answer a = Call("POST", "/api/settings", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json, json({{"error", "invalid settings json"}}));
  }
  EXPECT_EQ(*live_->Get(), cfg_);
  EXPECT_TRUE(SavedConfig().is_null());
  EXPECT_EQ(tiering_->evicts.load(), 0);
}

TEST_F(SetupTest, MountPathChangesOnlyWhileTheDriveIsDown) {
  Start();
  const std::string body = R"({"mount_path": ")" + home_ + R"(/New", "stale_days": 9})";
  struct Case {
    const char* name;
    bool mounted, mounting, managerRefuses;
  };
  // Mounted and mounting are seen in the status read before the lock. The third case has an idle
  // status, but SetMountPath refuses under the lock, as when a mount starts between the two.
  for (const Case& c : {Case{"mounted", true, false, false}, Case{"mounting", false, true, false},
                        Case{"a mount starts as the path changes", false, false, true}}) {
    SCOPED_TRACE(c.name);
    mounter_->Set(c.mounted, c.mounting);
    mounter_->RefuseSetPath(c.managerRefuses);
    Answer a = Call("PUT", "/api/settings", body);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.json["error"], "unmount the drive before changing the mount path");
    // None of the body's fields is applied, and nothing is saved.
    EXPECT_EQ(*live_->Get(), cfg_);
    // The manager keeps its path: when busy, the check stops before SetMountPath is called, and a
    // manager that refuses leaves its path as it was.
    EXPECT_EQ(mounter_->path(), cfg_.MountPath);
  }
  // Each 409 returns before saveConfig, so nothing was ever written.
  EXPECT_TRUE(SavedConfig().is_null());

  // The current path again is no change and passes while mounted.
  mounter_->RefuseSetPath(false);
  mounter_->Set(true, false);
  // The cleaned path equals the current one, so pathChange is false: busy is ignored, SetMountPath
  // is not called, and only stale_days 9 is applied.
  Answer same = Call("PUT", "/api/settings", R"({"mount_path": ")" + cfg_.MountPath + R"(", "stale_days": 9})");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.json["stale_days"], 9);

  // Unmounted: the manager and the configuration both move.
  mounter_->Set(false, false);
  // Neither busy nor refused: SetMountPath moves the manager, then Update stores the new path and
  // stale_days under the same write lock.
  Answer moved = Call("PUT", "/api/settings", body);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json["mount_path"], home_ + "/New");
  EXPECT_EQ(mounter_->path(), home_ + "/New");
  EXPECT_EQ(SavedConfig()["mount_path"], home_ + "/New");
}

TEST_F(SetupTest, WrongMethodsAreRefused) {
  Start();
  struct Case {
    const char* method;
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"GET", "/api/mount", "POST required"},
      {"PUT", "/api/unmount", "POST required"},
      {"GET", "/api/launchd", "POST required"},
      {"DELETE", "/api/settings", "GET or PUT required"},
      {"PATCH", "/api/settings", "GET or PUT required"},
      {"GET", "/api/oauth/credentials", "POST required"},
      {"GET", "/api/oauth/quick-connect", "POST required"},
      {"GET", "/api/oauth/auto-detect", "POST required"},
      {"PUT", "/api/oauth/test", "POST or GET required"},
      {"GET", "/api/oauth/disconnect", "POST required"},
      {"GET", "/api/oauth/use-builtin", "POST required"},
      {"GET", "/api/provider", "POST required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Answer a = Call(c.method, c.path);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.json, json({{"error", c.error}}));
  }
  EXPECT_EQ(mounter_->mountCalls() + mounter_->unmountCalls(), 0);
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(SetupTest, MountRecordsTheWishOnlyWhenItWorks) {
  Start();
  // Status reports neither mounting nor mounted, so the first failure is answered at once with 400
  // and no retry.
  mounter_->onMount = [] { return base::Fail("mount failed: no server"); };
  Answer failed = Call("POST", "/api/mount");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.json["error"], "mount failed: no server");
  // Empty: the wish is written only after a mount succeeds.
  EXPECT_EQ(KV("mount_wanted"), "");

  mounter_->onMount = nullptr;
  Answer ok = Call("POST", "/api/mount");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["mounted"], true);
  EXPECT_EQ(ok.json["mount_path"], cfg_.MountPath);
  EXPECT_EQ(KV("mount_wanted"), "1");
}

TEST_F(SetupTest, MountWaitsForAMountInProgress) {
  Start();
  // Status reports mounting, so the handler sleeps in its wait loop and keeps polling Status
  // instead of calling Mount.
  mounter_->Set(false, true);
  auto answer = std::async(std::launch::async, [&] { return Call("POST", "/api/mount"); });
  // It keeps asking and does not mount while the other mount runs.
  ASSERT_TRUE([&] {
    // This waits up to 12000 polls of 5 ms, about a minute, for five status reads.
    for (int i = 0; i < 12000 && mounter_->statusCalls() < 5; ++i) std::this_thread::sleep_for(5ms);
    return mounter_->statusCalls() >= 5;
  }());
  EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(mounter_->mountCalls(), 0);
  // Once the other mount is reported done, the wait loop ends and Mount is called exactly once.
  mounter_->Set(true, false);
  Answer a = answer.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(mounter_->mountCalls(), 1);
}

// Two presses at once: the other one's mount starts between this press's
// look at the status and its own mount call.
TEST_F(SetupTest, MountWaitsForAMountThatStartedUnderIt) {
  Start();
  std::future<void> other;
  int calls = 0;
  // The first call marks the drive as mounting, starts a thread that marks it mounted after 30 ms,
  // and fails. The handler sees mounting on attempt 0, goes round again, waits until it is
  // mounted, and the second call succeeds.
  mounter_->onMount = [&]() -> base::Status {
    if (++calls > 1) return {};
    mounter_->Set(false, true);
    other = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(30ms);
      mounter_->Set(true, false);
    });
    return base::Fail("mount already in progress");
  };
  Answer a = Call("POST", "/api/mount");
  // other is assigned inside the first Mount call, which has returned by now, so the background
  // setter is done before its captured references go out of scope.
  other.wait();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["mounted"], true);
  EXPECT_EQ(mounter_->mountCalls(), 2);
  EXPECT_EQ(KV("mount_wanted"), "1");
}

TEST_F(SetupTest, MountGivesUpWaitingAfterItsTries) {
  opts_.mountWaitTries = 3;
  Start();
  mounter_->Set(false, true);
  // Status reads 1 to 3 see mounting and sleep, raising waits to 3; read 4 ends the loop because
  // waits is no longer below 3. Mount fails, and with waits not below the tries there is no retry
  // and no further status read.
  mounter_->onMount = [] { return base::Fail("mount already in progress"); };
  Answer a = Call("POST", "/api/mount");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["error"], "mount already in progress");
  EXPECT_EQ(mounter_->mountCalls(), 1);
  EXPECT_EQ(mounter_->statusCalls(), 4);  // three waits, then the fourth look lets it go on
}

TEST_F(SetupTest, UnmountStoresTheWishBeforeTakingTheDriveDown) {
  Start();
  ASSERT_EQ(Call("POST", "/api/mount").status, 200);
  ASSERT_EQ(KV("mount_wanted"), "1");

  // A failed unmount leaves the wish as it was.
  std::string seen;
  // The hook reads the stored wish while Unmount runs, which shows "0" was written before the
  // drive was taken down.
  mounter_->onUnmount = [&] {
    seen = KV("mount_wanted");
    return base::Fail("failed to unmount " + cfg_.MountPath + " cleanly");
  };
  Answer failed = Call("POST", "/api/unmount");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json["error"], "failed to unmount " + cfg_.MountPath + " cleanly");
  EXPECT_EQ(seen, "0");
  // The failure puts back the value read beforehand, "1".
  EXPECT_EQ(KV("mount_wanted"), "1");

  // An auto-mount pass that looks while the unmount runs sees "0".
  mounter_->onUnmount = [&] {
    seen = KV("mount_wanted");
    return base::Status{};
  };
  Answer ok = Call("POST", "/api/unmount");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["mounted"], false);
  EXPECT_EQ(seen, "0");
  EXPECT_EQ(KV("mount_wanted"), "0");
}

TEST_F(SetupTest, ActivityListsTheNewestSixty) {
  Start();
  Answer empty = Call("GET", "/api/activity");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  // Entries 1 to 65 pass i as the last argument. The answer lists them newest first, so its 60
  // entries run from /f65 down to /f6 and the five oldest are left out.
  for (int i = 1; i <= 65; ++i)
    ASSERT_TRUE(store_->LogActivity("upload", "/f" + std::to_string(i), "Uploaded f" + std::to_string(i), i));
  // POST is answered like GET: handleActivity checks no method.
  Answer a = Call("POST", "/api/activity");
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(a.json.is_array());
  ASSERT_EQ(a.json.size(), 60u);
  EXPECT_EQ(a.json[0]["path"], "/f65");
  EXPECT_EQ(a.json[0]["event_type"], "upload");
  EXPECT_EQ(a.json[59]["path"], "/f6");
}

TEST_F(SetupTest, OpenFinderOpensTheDriveOrTheCacheFolder) {
  Start();
  // Opening a window changes the desktop: a GET (a link, a frame) does not.
  Answer got = Call("GET", "/api/open-finder");
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(got.json, json({{"error", "POST required"}}));
  Answer down = Call("POST", "/api/open-finder");
  EXPECT_EQ(down.status, 200);
  // The drive is down, so the path falls back to the cache folder, read under the shared lock.
  EXPECT_EQ(down.json, json({{"opened", cfg_.CacheDir}}));
  mounter_->Set(true, false);
  Answer up = Call("POST", "/api/open-finder");
  EXPECT_EQ(up.json, json({{"opened", cfg_.MountPath}}));

  // The fake runner records each opener start; the opener's path comes from the platform the
  // fixture set up.
  auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/fake/bin/xdg-open", cfg_.CacheDir}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/fake/bin/xdg-open", cfg_.MountPath}));

  // No opener to start is a failure, not "opened".
  macos::SetPlatform({.home_dir = [h = home_] { return h; },
                      .runner = runner_,
                      .find_tool = [](const std::string& n) -> base::Result<std::string> {
                        return base::Fail(n + ": not found");
                      }});
  // With find_tool failing, OpenInFinder cannot start anything, and its error is answered with 500
  // and not as opened.
  Answer none = Call("POST", "/api/open-finder");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.json["error"], "xdg-open: not found");
}

TEST_F(SetupTest, LaunchAgentInstallAndRemove) {
  Start();
  const std::string plist = home_ + "/Library/LaunchAgents/com.halvora.daemon.plist";
  // The first body is not JSON and the second holds a text where a boolean belongs; GetBool gives
  // no value for either, so both are 400.
  Answer bad = Call("POST", "/api/launchd", "{enabled: yes}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], "invalid json");
  Answer badType = Call("POST", "/api/launchd", R"({"enabled": "true"})");
  EXPECT_EQ(badType.status, 400);

  Answer on = Call("POST", "/api/launchd", R"({"enabled": true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json, json({{"launchd_installed", true}}));
  auto text = base::ReadFile(plist);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<string>" + cfg_.MountPath + "</string>"), std::string::npos);
  EXPECT_NE(text->find("<string>" + cfg_.CacheDir + "</string>"), std::string::npos);
  EXPECT_NE(text->find("<string>30</string>"), std::string::npos);

  Answer off = Call("POST", "/api/launchd", R"({"enabled": false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json, json({{"launchd_installed", false}}));
  struct stat st {};
  // stat fails because the uninstall removed the plist.
  EXPECT_NE(::stat(plist.c_str(), &st), 0);

  // A launchctl that fails to load the agent fails the request.
  runner_->set_handler([](const cmdrun::Command& cmd) -> base::Result<cmdrun::Output> {
    for (const auto& a : cmd.argv)
      if (a == "load") return base::Fail("launchctl load: exit status 1");
    return cmdrun::Output{};
  });
  Answer failed = Call("POST", "/api/launchd", R"({"enabled": true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.json["error"].get<std::string>().empty());
}

TEST(SetupAdapters, MounterOfTellsWhenTheManagerRefusedAPathChange) {
  auto m = std::make_shared<shaped::Manager>();
  m->st.MountPath = "/a";
  MounterOf<shaped::Manager> mounter(m);
  // The manager is idle: its path moves to /b and the adapter reports true.
  EXPECT_TRUE(mounter.SetMountPath("/b"));
  m->st.Mounting = true;
  // The manager is mounting: the fake keeps /b without a word, and the adapter still reports the
  // refusal as false.
  EXPECT_FALSE(mounter.SetMountPath("/c"));
  MountView v = mounter.Status();
  EXPECT_TRUE(v.mounting);
  EXPECT_EQ(v.mountPath, "/b");
  // json is the manager's own ToJSON output, carried through unchanged.
  EXPECT_EQ(v.json, nlohmann::ordered_json({{"mount_path", "/b"}}));
  // The fake's "busy" failure comes through as a false status.
  EXPECT_FALSE(mounter.Unmount());

  shaped::Engine e;
  TieringOf<shaped::Engine> t(&e);
  t.TriggerEvict(false);
  t.TriggerSync();
  t.ResetRootCache();
  EXPECT_EQ(e.evicts + e.syncs + e.resets, 3);
  scanner::Candidate c;
  c.Path = "/home/u/Downloads/a.iso";
  auto n = t.OffloadMacFile(base::Context::Background(), c, "/mnt", true);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->OriginPath, c.Path);
  EXPECT_EQ(n->Path, "/mnt");
  RepointCount r = t.RepointOffloadLinks();
  EXPECT_EQ(r.repointed, 2);
  EXPECT_EQ(r.failed, 1);
}

}  // namespace
}  // namespace halvora::server
