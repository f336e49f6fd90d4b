// The system junk routes on a real server over a fake Mac: one scan at a
// time, the clean's answers and what it records, the permission switch, the
// weekly clean's settings and its loop on a fake clock, and how fresh a
// result systemJunk hands out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cmdrun/runner.h"
#include "devclean/admin_prompt.h"
#include "server/testing/event_log.h"
#include "server/testing/handler_fixture.h"
#include "sysclean/testing/fake_machine.h"
#include "walk/testing/tree.h"
#include "server/testing/time.h"

namespace halvora::server {
namespace {

using sysclean::testing::FakeMachine;
using testing::kDay;
using testing::kHour;
using sysclean::testing::SetTime;
namespace wt = walk::testing;

// Runs a real server over a FakeMachine, with the server's clock read from now_. Tests move that
// clock while server threads read it, which is why now_ is atomic.
class SystemHandlers : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    ASSERT_TRUE(m_.ok());
    now_ = m_.now();
    opts_.unixNow = [this] { return now_.load(); };
  }
  Server::Deps MakeDeps() override {
    Server::Deps d = HandlerTest::MakeDeps();
    // A prompt_ set before Start replaces the base fixture's administrator prompt.
    if (prompt_) d.adminPrompt = prompt_;
    bus_ = d.bus;
    // Records every event published on the server's bus, so tests can count "system_scan" and
    // "system_auto" events.
    log_ = std::make_unique<testing::EventLog>(bus_);
    return d;
  }
  void TearDown() override {
    HandlerTest::TearDown();
    log_.reset();
  }

  // A tmutil that holds every scan until the gate file appears, and counts
  // the scans that reached it.
  void GateScans() {
    gate_ = m_.tree().Path("gate");
    calls_ = m_.tree().Path("tmutil-calls");
    // The fake tmutil appends one line per call, then polls for the gate file every 0.02 s. Any
    // scan that reaches it blocks until OpenGate.
    m_.FakeTmutil("echo x >> '" + calls_ + "'\nwhile [ ! -e '" + gate_ + "' ]; do sleep 0.02; done");
  }
  // Creating the file releases every held scan and lets later ones pass straight through.
  void OpenGate() { wt::File(gate_); }
  // Waits until n events of type were published.
  bool WaitForCount(const std::string& type, size_t n) {
    // Returns false after 120 s instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (log_->OfType(type).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  int ScansStarted() {
    auto s = base::ReadFile(calls_);
    // One line per tmutil call; a missing file means no scan has reached it yet.
    return s ? static_cast<int>(std::count(s->begin(), s->end(), '\n')) : 0;
  }
  // Waits for a stored result with no scan running.
  nlohmann::json WaitForResult() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      Answer a = Call("GET", "/api/system/scan");
      // Both conditions are needed: during a refresh the old result is still present while
      // scanning is true.
      if (!a.json["result"].is_null() && a.json["scanning"] == false) return a.json;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no scan result: " << a.body;
        return a.json;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  FakeMachine m_;
  std::atomic<int64_t> now_{0};
  std::shared_ptr<events::Bus> bus_;
  std::unique_ptr<testing::EventLog> log_;
  std::string gate_, calls_;
  std::shared_ptr<devclean::AdminPrompt> prompt_;
};

TEST_F(SystemHandlers, TheFirstScanRequestStartsExactlyOneScan) {
  GateScans();
  Start();
  Answer first = Call("GET", "/api/system/scan");
  EXPECT_EQ(first.status, 200);
  // The exact body also fixes the key order: scanning, cleaning, then result.
  EXPECT_EQ(first.body, R"({"scanning":true,"cleaning":false,"result":null})" "\n");
  // A POST without refresh=1 while a scan runs starts nothing new; it only reports scanning.
  Answer second = Call("POST", "/api/system/scan", "{}");
  EXPECT_EQ(second.json["scanning"], true);
  OpenGate();
  nlohmann::json done = WaitForResult();
  EXPECT_EQ(ScansStarted(), 1);
  EXPECT_TRUE(WaitForCount("system_scan", 1));
  EXPECT_EQ(log_->OfType("system_scan").size(), 1u);
  EXPECT_EQ(done["result"]["categories"].is_array(), true);

  // A refresh starts another, even with a result in hand.
  Call("GET", "/api/system/scan?refresh=1");
  ASSERT_TRUE(WaitForCount("system_scan", 2));
  EXPECT_EQ(ScansStarted(), 2);
}

TEST_F(SystemHandlers, CleanAnswersItsRefusalsWithTheirTexts) {
  Start();
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* error;
  };
  // "[1]" has no "categories" key, and a string where an array is expected throws and clears ids,
  // so all of these share one text.
  const std::vector<Case> cases = {
      {"GET", "", 405, "POST required"},
      {"POST", "", 400, "categories required"},
      {"POST", "[1]", 400, "categories required"},
      {"POST", R"({"categories":[]})", 400, "categories required"},
      {"POST", R"({"categories":"user_logs"})", 400, "categories required"},
      {"POST", R"({"exclude":["/x"]})", 400, "categories required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    Answer a = Call(c.method, "/api/system/clean", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json["error"], c.error) << a.body;
  }
  // "nope" is not JSON, "camera" is not "mail", and "yes" is not a boolean.
  const std::vector<Case> permission = {
      {"GET", "", 405, "POST required"},
      {"POST", "nope", 400, "unknown permission"},
      {"POST", R"({"id":"camera","allow":true})", 400, "unknown permission"},
      {"POST", R"({"id":"mail","allow":"yes"})", 400, "unknown permission"},
  };
  for (const Case& c : permission) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    Answer a = Call(c.method, "/api/system/permission", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json["error"], c.error) << a.body;
  }
  // A non-boolean "enabled" is refused, unlike a missing or null one.
  Answer bad = Call("POST", "/api/system/auto", R"({"enabled":"no"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], "invalid body");
}

TEST_F(SystemHandlers, ASecondCleanWhileOneRunsIsRefused) {
  GateScans();
  Start();
  Answer first;
  // On its own thread, because the call blocks in the clean's rescan until the gate opens.
  std::thread t([&] { first = Call("POST", "/api/system/clean", R"({"categories":["tm_snapshots"]})"); });
  // The first clean is inside its re-scan once tmutil has been reached.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ScansStarted() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ScansStarted(), 1);
  // While the first clean is held, the snapshot reports cleaning, which is what the second call
  // collides with.
  EXPECT_EQ(Call("GET", "/api/system/scan").json["cleaning"], true);
  Answer second = Call("POST", "/api/system/clean", R"({"categories":["user_logs"]})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json["error"], "a cleanup is already running");
  OpenGate();
  // Joined before first is read, since the thread writes it.
  t.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Call("GET", "/api/system/scan").json["cleaning"], false);
}

TEST_F(SystemHandlers, ACleanRecordsWhatItFreedAndAlwaysRescans) {
  Start();
  // Nothing to free: no activity row, no counter, but a fresh scan.
  Answer empty = Call("POST", "/api/system/clean", R"({"categories":["user_logs"]})");
  EXPECT_EQ(empty.status, 200);
  // The exact body fixes the report's key order and its text for zero bytes.
  EXPECT_EQ(empty.body,
            R"({"freed_bytes":0,"pending_bytes":0,"message":"0 B freed","removed":0,"cleaned":[],"errors":[]})" "\n");
  // Even a clean that freed nothing rescans and publishes one "system_scan".
  EXPECT_TRUE(WaitForCount("system_scan", 1));
  auto rows = store_->ListRecentActivity(10);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), 0);
  EXPECT_FALSE(Call("GET", "/api/system/scan").json["result"].is_null());

  std::string keep = m_.HomeFile("Library/Logs/keep.log", 5000);
  std::string drop = m_.HomeFile("Library/Logs/drop.log", 5000);
  // The expected figure is the file's allocated size as sysclean::testing::Allocated reports it,
  // not the 5000 bytes written.
  int64_t freed = sysclean::testing::Allocated(drop);
  // exclude names keep.log by path, so only drop.log goes, and the message counts 1 item.
  nlohmann::json body = {{"categories", {"user_logs"}}, {"exclude", {keep}}};
  Answer a = Call("POST", "/api/system/clean", body.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["freed_bytes"], freed);
  EXPECT_EQ(a.json["cleaned"], nlohmann::json({"user_logs"}));
  EXPECT_TRUE(wt::Exists(keep));
  EXPECT_FALSE(wt::Exists(drop));
  rows = store_->ListRecentActivity(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().EventType, "devclean");
  EXPECT_EQ(rows->front().Path, "/system");
  EXPECT_EQ(rows->front().Message, "System cleanup removed 1 item(s) of junk");
  EXPECT_EQ(rows->front().Bytes, freed);
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), freed);
  EXPECT_TRUE(WaitForCount("system_scan", 2));
  // After the job ends, the "system" progress keeps its title and reports active false.
  auto progress = Call("GET", "/api/clean/progress?kind=system").json;
  EXPECT_EQ(progress["title"], "Removing system junk");
  EXPECT_EQ(progress["active"], false);
}

// The administrator's items go in one joined script, whose status is only
// its last command's: an item an earlier command left is still named in the
// answer and neither counted nor credited.
TEST_F(SystemHandlers, AnAdministratorBatchThatLeftAnItemNamesIt) {
  // Two root-owned cache folders of 70000 bytes each. The substr calls cut each path back to its
  // folder, which is what the clean removes.
  std::string stuck = m_.RootFile("Library/Caches/com.vendor.a-stuck/blob", 70000);
  std::string goes = m_.RootFile("Library/Caches/com.vendor.b-goes/blob", 70000);
  stuck = stuck.substr(0, stuck.rfind('/'));
  goes = goes.substr(0, goes.rfind('/'));
  // An rm that cannot remove the first folder, as one in use or protected.
  std::string rm = m_.tree().File("bin/rm",
                                  "#!/bin/sh\ncase \"$4\" in *a-stuck*) echo \"rm: $4: Operation not permitted\" >&2; "
                                  "exit 1;; esac\nexec /bin/rm \"$@\"\n",
                                  0755);
  // Calls to /bin/rm now reach the fake, which fails for the a-stuck folder and runs the real rm
  // for anything else.
  cmdrun::SetToolPath("/bin/rm", rm);
  // An administrator prompt whose callback answers true, so the joined script runs through the
  // runner.
  prompt_ = std::make_shared<devclean::RootShellPrompt>(cmdrun::DefaultRunner(), [] { return true; });
  Start();
  int64_t freed = sysclean::testing::Allocated(goes);

  Answer a = Call("POST", "/api/system/clean", R"({"categories":["system_caches"]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["removed"], 1) << a.body;
  // Only the folder that went is credited, even though the script's status came from its last
  // command.
  EXPECT_EQ(a.json["freed_bytes"], freed) << a.body;
  EXPECT_EQ(a.json["errors"], nlohmann::json({stuck + ": still there after the administrator’s removal"})) << a.body;
  EXPECT_TRUE(wt::Exists(stuck));
  EXPECT_FALSE(wt::Exists(goes));
}

TEST_F(SystemHandlers, PermissionIsStoredAndTheSettingsPaneOpened) {
  Start();
  Answer opened = Call("POST", "/api/system/permission", R"({"id":"mail","open_settings":true})");
  EXPECT_EQ(opened.body, R"({"opened":true})" "\n");
  bool sawPane = false;
  // Opening the pane goes through the runner, so the pane's name must appear among the recorded
  // arguments.
  for (const auto& c : runner_->calls())
    for (const auto& arg : c.argv) sawPane = sawPane || arg.find("Privacy_AllFiles") != std::string::npos;
  EXPECT_TRUE(sawPane);
  // Opening the settings stores no choice.
  EXPECT_EQ(KV("sys_mail_allowed"), "");

  Answer allow = Call("POST", "/api/system/permission", R"({"id":"mail","allow":true})");
  EXPECT_EQ(allow.body, R"({"granted":true})" "\n");
  EXPECT_EQ(KV("sys_mail_allowed"), "1");
  nlohmann::json r = WaitForResult();
  // Allowed and nothing found: Mail's category is gone from the scan.
  for (const auto& c : r["result"]["categories"]) EXPECT_NE(c["id"], "mail");

  // The scan started by the allow call above has published its event, which sets the baseline
  // count.
  ASSERT_TRUE(WaitForCount("system_scan", 1));
  size_t scans = 1;
  Answer deny = Call("POST", "/api/system/permission", R"({"id":"mail","allow":false})");
  EXPECT_EQ(deny.body, R"({"granted":false})" "\n");
  EXPECT_EQ(KV("sys_mail_allowed"), "0");
  // Denying also starts a scan, and that scan brings Mail's category back.
  ASSERT_TRUE(WaitForCount("system_scan", scans + 1));
  r = WaitForResult();
  bool asked = false;
  for (const auto& c : r["result"]["categories"]) asked = asked || (c["id"] == "mail" && c["permission"] == "ask");
  EXPECT_TRUE(asked) << r.dump();
}

TEST_F(SystemHandlers, AutoSettingsFollowTheSwitch) {
  Start();
  Answer a = Call("GET", "/api/system/auto");
  // With no stored keys, enabled defaults to true, and next_run is the later of now and 0 plus the
  // interval, which is now.
  EXPECT_EQ(a.json, nlohmann::json({{"enabled", true}, {"last_run", 0}, {"last_freed", 0}, {"next_run", now_.load()}}));
  EXPECT_EQ(a.body.substr(0, 11), R"({"enabled":)");
  Answer off = Call("POST", "/api/system/auto", R"({"enabled":false})");
  EXPECT_EQ(off.json["enabled"], false);
  // next_run reads 0 whenever the weekly clean is off.
  EXPECT_EQ(off.json["next_run"], 0);
  EXPECT_EQ(KV("sys_auto_enabled"), "0");
  // A body without the key leaves the setting.
  EXPECT_EQ(Call("POST", "/api/system/auto", "{}").json["enabled"], false);
  ASSERT_TRUE(store_->SetKV("sys_auto_last_run", std::to_string(now_.load() - kDay)));
  Answer on = Call("POST", "/api/system/auto", R"({"enabled":true})");
  // Last run one day ago plus the week's interval gives now + 6 days.
  EXPECT_EQ(on.json["next_run"], now_.load() + 6 * kDay);
}

// The loop on the fake clock: a week after the last run less an hour it
// leaves everything; at the week it cleans, records and announces.
TEST_F(SystemHandlers, WeeklyLoopCleansOnlyOnceAWeekHasPassed) {
  // No first wait and a 20 ms period, so the loop turns many times in the 500 ms below.
  opts_.systemAutoFirstWait = std::chrono::milliseconds(0);
  opts_.systemAutoPeriod = std::chrono::milliseconds(20);
  const int64_t start = now_.load();
  // The last run is 6 days 23 hours ago, so next_run is one hour ahead of the fake clock.
  ASSERT_TRUE(store_->SetKV("sys_auto_last_run", std::to_string(start - 7 * kDay + kHour)));
  // 3.9 MiB of old logs, and a cache the weekly clean never touches.
  std::string log = m_.HomeFile("Library/Logs/big.log", 4089446);
  // "caches" is not among the weekly categories, so this file must survive.
  std::string cache = m_.HomeFile("Library/Caches/com.vendor.app/blob", 300000);
  int64_t freed = sysclean::testing::Allocated(log);
  ASSERT_GT(freed, 3 << 20);
  ASSERT_LT(freed, 4 << 20);
  Start();

  // Many turns of the loop at 6 days 23 hours; none may clean.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(wt::Exists(log));
  EXPECT_EQ(KV("sys_auto_last_run"), std::to_string(start - 7 * kDay + kHour));
  EXPECT_TRUE(log_->OfType("system_auto").empty());

  // An hour later next_run equals now, which no longer counts as in the future, so the next turn
  // cleans.
  now_ = start + kHour;
  ASSERT_TRUE(log_->WaitForType("system_auto"));
  EXPECT_EQ(log_->OfType("system_auto").front().Message, "Weekly cleanup freed 3 MB of system junk");
  EXPECT_FALSE(wt::Exists(log));
  EXPECT_TRUE(wt::Exists(cache));
  // The run is stamped with the fake clock's time after the clean.
  EXPECT_EQ(KV("sys_auto_last_run"), std::to_string(start + kHour));
  EXPECT_EQ(KV("sys_auto_last_freed"), std::to_string(freed));
  auto rows = store_->ListRecentActivity(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Message, "Weekly system cleanup removed 1 item(s) of junk");
  // Its next turn is a week away.
  EXPECT_EQ(Call("GET", "/api/system/auto").json["next_run"], start + kHour + 7 * kDay);
}

TEST_F(SystemHandlers, SystemJunkIsFreshForSixHours) {
  Start();
  // With no result yet, systemJunk returns null and starts the first scan.
  EXPECT_EQ(srv_->systemJunk(), nullptr);  // and starts the first scan
  nlohmann::json r = WaitForResult();
  const int64_t scannedAt = r["result"]["scanned_at"].get<int64_t>();
  auto got = srv_->systemJunk();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ScannedAt, scannedAt);
  ASSERT_TRUE(WaitForCount("system_scan", 1));
  size_t scans = 1;

  // 5 hours 59 minutes is within the six-hour freshness, so the stored result is handed out and no
  // scan starts.
  now_ = scannedAt + 5 * kHour + 59 * 60;
  EXPECT_EQ(srv_->systemJunk()->ScannedAt, scannedAt);
  EXPECT_EQ(Call("GET", "/api/system/scan").json["scanning"], false);
  EXPECT_EQ(log_->OfType("system_scan").size(), scans);

  // At 6 hours and 1 minute the stale result is still returned, but a new scan is started behind
  // it.
  now_ = scannedAt + 6 * kHour + 60;
  EXPECT_EQ(srv_->systemJunk()->ScannedAt, scannedAt);
  ASSERT_TRUE(WaitForCount("system_scan", scans + 1));
}

}  // namespace
}  // namespace halvora::server
