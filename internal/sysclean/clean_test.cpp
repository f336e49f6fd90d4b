// Cleaning on a fake Mac: only the picked and current items inside each
// category's folders go, the weekly clean keeps to its categories, the
// reviewed categories keep what the user never saw, the administrator batch
// runs for real under the fake system root, and nothing is credited that is
// still there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>

#include "devclean/admin_prompt.h"
#include "sysclean/catalogue.h"
#include "sysclean/testing/fake_machine.h"
#include "walk/testing/child.h"

namespace halvora::sysclean {
namespace {

using testing::Allocated;
using testing::FakeMachine;
using testing::kDay;
using testing::SetTime;
namespace wt = walk::testing;

// Records the script and answers as told.
class FakePrompt : public devclean::AdminPrompt {
 public:
  explicit FakePrompt(base::Status answer = {}) : answer_(std::move(answer)) {}
  base::Status Run(const std::string& script, const std::string& prompt) override {
    scripts.push_back(script);
    prompts.push_back(prompt);
    return answer_;
  }
  std::vector<std::string> scripts, prompts;

 private:
  base::Status answer_;
};

class CleanTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_.ok()); }
  Report Run(const std::vector<std::string>& ids, const std::set<std::string>& exclude = {}, bool onlyAuto = false,
             CleanOptions opts = {}) {
    if (!opts.admin) opts.admin = &prompt_;
    return Clean(base::Context::Background(), ids, exclude, onlyAuto, devclean::Job{}, opts);
  }
  FakeMachine m_;
  FakePrompt prompt_;
};

TEST_F(CleanTest, WeeklyCleanKeepsToItsCategoriesAndNeverAsksForThePassword) {
  std::string log = m_.HomeFile("Library/Logs/a.log", 5000);
  std::string crash = m_.HomeFile("Library/Logs/DiagnosticReports/b.ips", 5000);
  std::string tmp = wt::Sized(m_.tmp() + "/old", 5000);
  SetTime(tmp, m_.now() - 10 * kDay);
  std::string ipsw = m_.HomeFile("Library/iTunes/iPad Software Updates/x.ipsw", 5000);
  std::string cache = m_.HomeFile("Library/Caches/com.vendor.app/blob", 300000);
  std::string sys = m_.RootFile("Library/Caches/com.vendor.shared/blob", 70000);
  int64_t want = Allocated(log) + Allocated(crash) + Allocated(tmp) + Allocated(ipsw);

  Report r = Run({"user_logs", "crash_reports", "temp", "ios_updates", "caches", "system_caches"}, {}, true);
  EXPECT_EQ(r.Cleaned, (std::vector<std::string>{"user_logs", "crash_reports", "temp", "ios_updates"}));
  EXPECT_EQ(r.Removed, 4);
  EXPECT_EQ(r.Freed, want);
  EXPECT_EQ(r.Errors, std::vector<std::string>{});
  for (const std::string& p : {log, crash, tmp, ipsw}) EXPECT_FALSE(wt::Exists(p)) << p;
  EXPECT_TRUE(wt::Exists(cache));
  EXPECT_TRUE(wt::Exists(sys));
  EXPECT_TRUE(prompt_.scripts.empty());
}

TEST_F(CleanTest, ExcludedAndUnpickedItemsStayAndUnknownIdsAreIgnored) {
  std::string keep = m_.HomeFile("Library/Logs/keep.log", 5000);
  std::string drop = m_.HomeFile("Library/Logs/drop.log", 5000);
  std::string crash = m_.HomeFile("Library/Logs/DiagnosticReports/b.ips", 5000);
  std::string cache = m_.HomeFile("Library/Caches/com.vendor.app/blob", 300000);
  Report r = Run({"user_logs", "crash_reports", "no_such_category"}, {keep, crash});
  EXPECT_EQ(r.Cleaned, std::vector<std::string>{"user_logs"});
  EXPECT_EQ(r.Removed, 1);
  EXPECT_TRUE(wt::Exists(keep));
  EXPECT_TRUE(wt::Exists(crash));
  EXPECT_TRUE(wt::Exists(cache));
  EXPECT_FALSE(wt::Exists(drop));

  Report none = Run({});
  EXPECT_EQ(nlohmann::ordered_json(none).dump(), R"({"freed_bytes":0,"pending_bytes":0,"message":"0 B freed","removed":0,"cleaned":[],"errors":[]})");
}

// Whatever a category's scan hands over, only what lies strictly inside its
// roots is deleted: a path outside, one that climbs out with "..", and the
// root itself all stay.
TEST_F(CleanTest, TheFenceKeepsForgedItemsOutsideTheRoots) {
  std::string root = wt::Dir(m_.home() + "/Library/Logs");
  std::string inside = wt::Sized(root + "/ok.log", 100);
  std::string secret = m_.HomeFile("secret", 100);
  std::string climb = root + "/../../secret";
  spec forged{"user_logs", "Log files", "", "safe", true, true, [root] { return std::vector<std::string>{root}; },
              [&](const base::Context&) {
                return Found{{{secret, "secret", 100, 0, ""},
                              {climb, "secret", 100, 0, ""},
                              {root, "Logs", 100, 0, ""},
                              {root + "/", "Logs", 100, 0, ""},
                              {inside, "ok.log", 100, 0, ""}},
                             "",
                             {}};
              }};
  Report r = CleanWith(base::Context::Background(), {forged}, {"user_logs"}, {}, false, devclean::Job{}, {});
  EXPECT_EQ(r.Removed, 1);
  EXPECT_FALSE(wt::Exists(inside));
  EXPECT_TRUE(wt::Exists(secret));
  EXPECT_TRUE(wt::Exists(root));
  EXPECT_TRUE(within(root + "/a", {root}));
  EXPECT_TRUE(within(root + "/a", {root + "/"}));
  EXPECT_FALSE(within(root + "x/a", {root}));
  EXPECT_FALSE(within(root + "/a/../../x", {root}));
  EXPECT_FALSE(within("relative/a", {"relative"}));
}

// The two categories the user goes through item by item: what changed
// after the list they saw (a new backup inside an old folder) is kept, and
// without a reviewed list nothing is deleted.
TEST_F(CleanTest, ReviewedCategoriesKeepWhatChangedAfterTheReview) {
  const int64_t reviewed = m_.now() - kDay;
  std::string backups = m_.home() + "/Library/Application Support/MobileSync/Backup";
  std::string seen = wt::Sized(backups + "/old-device/Manifest.db", 5000);
  SetTime(seen, reviewed - kDay);
  SetTime(backups + "/old-device", reviewed - kDay);
  std::string grown = wt::Sized(backups + "/phone/Manifest.db", 5000);
  SetTime(backups + "/phone", reviewed - kDay);  // the folder looks old; its contents do not
  std::string dmg = m_.HomeFile("Downloads/Setup.dmg", 5000);
  SetTime(dmg, m_.now() - 30 * kDay);

  Report unseen = Run({"ios_backups", "installers"});
  EXPECT_EQ(unseen.Removed, 0);
  EXPECT_EQ(unseen.Cleaned, std::vector<std::string>{});
  EXPECT_TRUE(wt::Exists(seen));
  EXPECT_TRUE(wt::Exists(dmg));

  Report r = Run({"ios_backups", "installers"}, {}, false, {.reviewedAt = reviewed});
  EXPECT_EQ(r.Cleaned, (std::vector<std::string>{"installers", "ios_backups"}));
  EXPECT_EQ(r.Removed, 2);
  EXPECT_FALSE(wt::Exists(backups + "/old-device"));
  EXPECT_FALSE(wt::Exists(dmg));
  EXPECT_TRUE(wt::Exists(grown));
}

// The batch runs for real through the root shell stand-in, under the fake
// system root: a quote in a path reaches rm intact, and rm keeps to one file
// system.
TEST_F(CleanTest, AdminBatchRunsAsOneScriptWithQuotedPaths) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root shell stand-in runs only as root";
  std::string quoted = m_.RootFile("Library/Caches/it's; touch pwned/blob", 70000);
  std::string dir = quoted.substr(0, quoted.rfind('/'));
  std::string rotated = m_.RootFile("private/var/log/system.log.0.gz", 70000);
  std::string userLog = m_.HomeFile("Library/Logs/a.log", 100);
  int64_t want = Allocated(dir) + Allocated(rotated) + Allocated(userLog);
  devclean::RootShellPrompt shell(cmdrun::DefaultRunner(), [] { return true; });

  Report r = Run({"system_caches", "system_logs", "user_logs"}, {}, false, {.admin = &shell});
  EXPECT_EQ(r.Errors, std::vector<std::string>{});
  EXPECT_EQ(r.Cleaned, (std::vector<std::string>{"user_logs", "system_caches", "system_logs"}));
  EXPECT_EQ(r.Removed, 3);
  EXPECT_EQ(r.Freed, want);
  EXPECT_FALSE(wt::Exists(dir));
  EXPECT_FALSE(wt::Exists(rotated));
  EXPECT_FALSE(wt::Exists("pwned"));

  // The script itself, as the password prompt receives it.
  m_.RootFile("Library/Caches/com.vendor.x/blob", 70000);
  Report again = Run({"system_caches"});
  ASSERT_EQ(prompt_.scripts.size(), 1u);
  EXPECT_EQ(prompt_.scripts[0], "'/bin/rm' -rf --one-file-system -- '" + m_.root() + "/Library/Caches/com.vendor.x'");
  EXPECT_EQ(prompt_.prompts[0], "Halvora wants to remove system caches, logs and snapshots you selected.");
  // The fake prompt ran nothing, so nothing is credited, and though the
  // joined script answered success, the item that stayed is named.
  EXPECT_EQ(again.Removed, 0);
  EXPECT_EQ(again.Freed, 0);
  EXPECT_EQ(again.Errors, std::vector<std::string>{m_.root() + "/Library/Caches/com.vendor.x: still there after the "
                                                   "administrator’s removal"});
  EXPECT_EQ(again.Cleaned, std::vector<std::string>{"system_caches"});
}

TEST_F(CleanTest, ACancelledPromptSkipsOnlyTheSystemItems) {
  std::string log = m_.HomeFile("Library/Logs/a.log", 100);
  std::string sys = m_.RootFile("Library/Caches/com.vendor.shared/blob", 70000);
  FakePrompt cancel{base::Fail(devclean::ErrCancelled)};
  Report r = Run({"user_logs", "system_caches"}, {}, false, {.admin = &cancel});
  EXPECT_EQ(r.Errors, std::vector<std::string>{"System items skipped: password prompt was cancelled"});
  EXPECT_EQ(r.Cleaned, std::vector<std::string>{"user_logs"});
  EXPECT_EQ(r.Removed, 1);
  EXPECT_TRUE(wt::Exists(sys));

  // Any other failure names its text once, long ones by their last part; a
  // "-128" inside an ordinary message is no cancellation.
  struct Case {
    std::string message, want;
  };
  const std::vector<Case> cases = {
      {"rm: cannot remove '/x/-128': Operation not permitted", "rm: cannot remove '/x/-128': Operation not permitted"},
      {std::string(170, 'a') + ": rm: gone wrong: Read-only file system", "Read-only file system"},
  };
  for (const Case& c : cases) {
    FakePrompt fails{base::Fail(c.message)};
    Report f = Run({"system_caches"}, {}, false, {.admin = &fails});
    EXPECT_EQ(f.Errors, (std::vector<std::string>{sys.substr(0, sys.rfind('/')) +
                                                      ": still there after the administrator’s removal",
                                                  "Some system items: " + c.want}));
    EXPECT_EQ(f.Cleaned, std::vector<std::string>{"system_caches"});
  }
}

// Snapshots are judged by listing them again after the batch; a listing
// that fails then credits none.
TEST_F(CleanTest, SnapshotsCountOnlyWhenTheSecondListingShowsThemGone) {
  std::string count = m_.tree().Path("tmutil-calls");
  struct Case {
    const char* name;
    const char* second;  // the listing after the batch
    int removed;
    bool listingError;
  };
  const std::vector<Case> cases = {
      {"one of two deleted", "echo com.apple.TimeMachine.2024-05-03-101530.local", 1, false},
      {"listing fails", "echo 'tmutil: error' >&2; exit 1", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(count.c_str());
    m_.FakeTmutil("n=$(cat '" + count + "' 2>/dev/null || echo 0); echo $((n+1)) > '" + count +
                  "'\n"
                  "if [ \"$n\" = 0 ]; then\n"
                  "  echo com.apple.TimeMachine.2024-05-03-101530.local\n"
                  "  echo com.apple.TimeMachine.2024-05-04-101530.local\n"
                  "else\n  " +
                  std::string(c.second) + "\nfi");
    FakePrompt ok;
    Report r = Run({"tm_snapshots"}, {}, false, {.admin = &ok});
    EXPECT_EQ(r.Removed, c.removed);
    EXPECT_EQ(r.Freed, 0);
    EXPECT_EQ(r.Cleaned, std::vector<std::string>{"tm_snapshots"});
    ASSERT_EQ(ok.scripts.size(), 1u);
    std::string tmutil = "'" + cmdrun::ToolPath("/usr/bin/tmutil") + "'";
    EXPECT_EQ(ok.scripts[0], tmutil + " deletelocalsnapshots '2024-05-03-101530'; " + tmutil +
                                 " deletelocalsnapshots '2024-05-04-101530'");
    // A snapshot the second listing still shows is named.
    EXPECT_EQ(r.Errors.size(), c.listingError ? 1u : static_cast<size_t>(2 - c.removed)) << ::testing::PrintToString(r.Errors);
    if (!c.listingError && c.removed == 1) {
      EXPECT_EQ(r.Errors[0], "Time Machine local snapshot 2024-05-03-101530: still there after the administrator’s removal");
    }
    if (c.listingError) {
      EXPECT_TRUE(r.Errors[0].starts_with("Time Machine local snapshots: ")) << r.Errors[0];
    }
  }
}

// Run as nobody: a log the user may not delete is a failure of its
// category, never a removal, and the unreadable Trash goes to Finder.
TEST_F(CleanTest, RefusedRemovalsAreFailuresAndTheUnreadableTrashGoesToFinder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the refusals are staged by dropping root";
  for (const std::string& d : {m_.tree().root(), m_.home()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  std::string logs = wt::Dir(m_.home() + "/Library/Logs", 0755);
  std::string locked = wt::Sized(logs + "/root-owned.log", 100);
  std::string locker = wt::Dir(logs + "/locked", 0755);
  wt::Sized(locker + "/inner.log", 100);
  wt::Dir(m_.home() + "/.Trash", 0700);
  std::string out = wt::RunInChild([&]() -> std::string {
    if (auto e = wt::DropPrivileges(); !e.empty()) return e;
    if (::unlink(locked.c_str()) == 0 || errno != EACCES) return "not refused";
    int64_t free = 1000;
    freeBytes = [&free] { return free; };
    emptyTrashWithFinder = [&free]() -> base::Status {
      free += 4096;
      return {};
    };
    Report r = Clean(base::Context::Background(), {"user_logs", "trash"}, {}, false, devclean::Job{}, {});
    std::string s = nlohmann::ordered_json(r).dump() + "\n";
    emptyTrashWithFinder = [] { return base::Status(base::Fail("exec /usr/bin/osascript: No such file or directory")); };
    s += nlohmann::ordered_json(Clean(base::Context::Background(), {"trash"}, {}, false, devclean::Job{}, {})).dump();
    return s;
  });
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, nl),
            R"({"freed_bytes":4096,"pending_bytes":0,"message":"4.0 KB freed","removed":0,"cleaned":["trash","user_logs"],)"
            R"J("errors":["Log files: 2 item(s) couldn’t be removed (in use or protected)"]})J");
  EXPECT_EQ(out.substr(nl + 1),
            R"({"freed_bytes":0,"pending_bytes":0,"message":"0 B freed","removed":0,"cleaned":[],"errors":["Trash: exec /usr/bin/osascript: No such file or directory"]})");
  EXPECT_TRUE(wt::Exists(locked));
}

// A tmpfs in the caches or the temporary folder is never emptied.
TEST_F(CleanTest, MountsAreNeverEmptied) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string out = wt::RunInChild([&]() -> std::string {
    if (auto e = wt::EnterMountNamespace(); !e.empty()) return "skip " + e;
    std::string inCaches = wt::Dir(m_.home() + "/Library/Caches/mounted");
    std::string inTmp = wt::Dir(m_.tmp() + "/mounted");
    for (const std::string& at : {inCaches, inTmp})
      if (auto e = wt::MountTmpfs(at); !e.empty()) return "skip " + e;
    for (const std::string& at : {inCaches, inTmp}) wt::Sized(at + "/blob", 300000);
    SetTime(inTmp + "/blob", m_.now() - 30 * kDay);
    SetTime(inTmp, m_.now() - 30 * kDay);
    std::string plain = wt::Sized(m_.home() + "/Library/Caches/plain/blob", 300000);
    Report r = Clean(base::Context::Background(), {"caches", "temp"}, {}, false, devclean::Job{}, {});
    std::string s = nlohmann::ordered_json(r).dump();
    for (const std::string& at : {inCaches, inTmp}) s += wt::Exists(at + "/blob") ? " kept" : " emptied";
    s += wt::Exists(plain) ? " plain-kept" : " plain-gone";
    return s;
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_NE(out.find("\"removed\":1,"), std::string::npos) << out;
  EXPECT_NE(out.find(" kept kept plain-gone"), std::string::npos) << out;
}

}  // namespace
}  // namespace halvora::sysclean
