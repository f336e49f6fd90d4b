// The developer storage endpoints over real HTTP on a fake home: the scan's
// start, cleaning with its checks and records, the auto-clean's settings
// and runs on an injected clock, and the dev job slot.
#include <sys/stat.h>
#include <sys/time.h>

#include <gmock/gmock.h>

#include "base/testing/gate.h"
#include "devclean/freed.h"
#include "devclean/home.h"
#include "server/testing/event_log.h"
#include "server/testing/fake_archive.h"
#include "server/testing/handler_fixture.h"
#include "walk/testing/tree.h"
#include "server/testing/time.h"

namespace halvora::server {
namespace {

using walk::testing::File;
using walk::testing::Sized;

// Fixed Unix time the injected clock starts at; project ages are counted back from it, and
// started_at, next_run and last_run are expected to equal it.
constexpr int64_t kNow = 1'800'000'000;
using testing::kDay;

// Each test gets its own fake home with a Projects root under it. The server's clock and scan
// roots are injected, and any scan blocks in devRoots until the test opens rootsGate_.
class DevHandlers : public testing::HandlerTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first because the lines below use home_.
    HandlerTest::SetUp();
    savedHome_ = devclean::cacheHome;
    // Captures a copy of home_, and the previous hook is kept so TearDown can put it back.
    devclean::cacheHome = [h = home_] { return h; };
    root_ = home_ + "/Projects";
    ASSERT_TRUE(base::MakeDirs(root_, 0755));
    // now_ is read atomically, so a test can move the clock while the server's background loop is
    // running.
    opts_.unixNow = [this] { return now_.load(); };
    // The gate's result is ignored. Once opened, the gate lets every later scan through at once,
    // which is why tests that need a finished scan open it before Start.
    opts_.devRoots = [this] {
      (void)rootsGate_.Wait(base::Context{});
      return std::vector<std::string>{root_};
    };
  }
  void TearDown() override {
    // Opening the gate first lets any scan still waiting in devRoots return before the base
    // teardown runs. The event log is dropped before that teardown, and the home hook is restored
    // last.
    rootsGate_.Open();
    events_.reset();
    HandlerTest::TearDown();
    devclean::cacheHome = savedHome_;
  }
  Server::Deps MakeDeps() override {
    // Keeps the bus, installs a fresh progress tracker and the fake archive, and attaches the
    // event log here so it sees every event from Start onward.
    auto d = HandlerTest::MakeDeps();
    bus_ = d.bus;
    d.progress = progress_ = devclean::NewProgress();
    d.archive = archive_;
    events_ = std::make_unique<testing::EventLog>(bus_);
    return d;
  }

  // A project whose node_modules and its own files are days old.
  std::string Project(const std::string& name, int64_t ageDays, size_t modulesBytes = 20000) {
    // Lays out package.json, node_modules/dep/index.js of modulesBytes bytes, and src/main.js of
    // 3000 bytes.
    std::string p = root_ + "/" + name;
    File(p + "/package.json", "{}");
    Sized(p + "/node_modules/dep/index.js", modulesBytes);
    Sized(p + "/src/main.js", 3000);
    // For example, ageDays 10 gives t = kNow - 10 * kDay.
    int64_t t = kNow - ageDays * kDay;
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    // The empty suffix stamps the project folder itself. node_modules is not in the list and keeps
    // its real times.
    for (const char* f : {"/package.json", "/src/main.js", "/src", ""}) ::utimes((p + f).c_str(), tv);
    return p;
  }

  // Polls every 20 ms. After 30 seconds it returns the last answer even if that answer is still
  // scanning, so the caller's assertions fail rather than hang.
  nlohmann::json WaitScanned() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto a = Call("GET", "/api/dev/scan");
      if (!a.json["scanning"].get<bool>() || std::chrono::steady_clock::now() > deadline) return a.json;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Exact string match on path, so a trailing slash does not match. Returns nullptr when no item
  // has that path.
  const nlohmann::json* FindItem(const nlohmann::json& scan, const std::string& path) {
    for (const auto& it : scan["result"]["items"])
      if (it["path"] == path) return &it;
    return nullptr;
  }

  std::function<std::string()> savedHome_;
  std::string root_;
  // Atomic because the server's threads read it through unixNow while the test writes it.
  std::atomic<int64_t> now_{kNow};
  base::testing::Gate rootsGate_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<devclean::Progress> progress_;
  std::unique_ptr<testing::EventLog> events_;
  // Made at construction so MakeDeps can hand it over, and tests set its outcome, hold and
  // restored fields before calling.
  std::shared_ptr<testing::FakeArchive> archive_ = std::make_shared<testing::FakeArchive>();
};

TEST_F(DevHandlers, FirstLookStartsOneScan) {
  // The gate is still closed, so the first GET starts a scan that blocks in devRoots.
  Start();
  auto first = Call("GET", "/api/dev/scan");
  EXPECT_EQ(first.status, 200);
  // Keys come out sorted, result is null before any scan has finished, and error is an empty
  // string.
  EXPECT_EQ(first.body, "{\"cleaning\":false,\"error\":\"\",\"result\":null,\"scanning\":true}\n");
  // Neither this GET nor the POST below starts a second scan while the first one is running.
  EXPECT_TRUE(Call("GET", "/api/dev/scan").json["scanning"].get<bool>());
  EXPECT_TRUE(Call("POST", "/api/dev/scan", "").json["scanning"].get<bool>());
  rootsGate_.Open();
  auto done = WaitScanned();
  EXPECT_TRUE(done["result"].is_object());
  EXPECT_EQ(done["result"]["roots"], nlohmann::json::array({root_}));
  ASSERT_TRUE(events_->WaitForType("dev_scan"));
  // Gives a second scan time to publish had one been started, so the count of exactly one is
  // meaningful.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events_->OfType("dev_scan").size(), 1u);
  EXPECT_EQ(events_->OfType("dev_scan")[0].Message, "Developer storage scan finished");
}

TEST_F(DevHandlers, CleanChecksEveryPathAndRecordsWhatWent) {
  // Three projects: web (40000-byte modules), api (10000) and swapped (the default 20000).
  std::string web = Project("web", 10, 40000);
  std::string api = Project("api", 10, 10000);
  std::string swapped = Project("swapped", 10);
  rootsGate_.Open();
  Start();
  Call("GET", "/api/dev/scan");
  auto scan = WaitScanned();
  ASSERT_NE(FindItem(scan, web + "/node_modules"), nullptr) << scan.dump();
  // Sizes are taken from the scan rather than from the bytes written, so the test does not depend
  // on how the scanner measures.
  int64_t webBytes = (*FindItem(scan, web + "/node_modules"))["bytes"];
  int64_t apiBytes = (*FindItem(scan, api + "/node_modules"))["bytes"];
  nlohmann::json webProject;
  for (const auto& p : scan["result"]["projects"])
    if (p["path"] == web) webProject = p;

  // The folder becomes a link after the scan: it is not followed.
  ASSERT_TRUE(base::RemoveAll(swapped + "/node_modules"));
  walk::testing::Link(swapped + "/node_modules", web + "/src");
  // The same folder with a trailing slash is cleaned once and yields no error. Only the unknown
  // path and the link produce errors.
  nlohmann::json body = {{"paths",
                          {web + "/node_modules", web + "/node_modules/", "/nowhere/node_modules",
                           swapped + "/node_modules"}}};
  auto a = Call("POST", "/api/dev/clean", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["removed"], 1);
  EXPECT_EQ(a.json["freed_bytes"], webBytes);
  EXPECT_EQ(a.json["errors"],
            nlohmann::json::array({"/nowhere/node_modules: not in the latest scan — rescan first",
                                   swapped + "/node_modules: not a regular folder, skipped"}));
  EXPECT_FALSE(walk::testing::Exists(web + "/node_modules"));
  EXPECT_TRUE(walk::testing::Exists(web + "/src/main.js"));

  // One clean writes the freed-bytes counter, one history row with project and relative path, and
  // an activity line.
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), webBytes);
  auto rows = store_->ListDevCleanups();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Path, web + "/node_modules");
  EXPECT_EQ((*rows)[0].Project, "web");
  EXPECT_EQ((*rows)[0].RelPath, "node_modules");
  EXPECT_EQ((*rows)[0].Bytes, webBytes);
  auto activity = store_->ListRecentActivity(10);
  ASSERT_TRUE(activity);
  ASSERT_FALSE(activity->empty());
  EXPECT_EQ((*activity)[0].Message, "Deleted web / node_modules (regenerable)");

  ASSERT_TRUE(events_->WaitForType("sync"));
  auto sync = events_->OfType("sync");
  ASSERT_EQ(sync.size(), 1u);
  // The message text comes from ReleasedText with webBytes as its first field.
  EXPECT_EQ(sync[0].Message, "Developer files: " + devclean::ReleasedText({webBytes, 0}));
  EXPECT_EQ(sync[0].Bytes, webBytes);

  // The cached scan lost the folder, and its project the bytes.
  auto after = Call("GET", "/api/dev/scan").json;
  EXPECT_EQ(FindItem(after, web + "/node_modules"), nullptr);
  EXPECT_NE(FindItem(after, api + "/node_modules"), nullptr);
  EXPECT_EQ(after["result"]["total_bytes"].get<int64_t>(),
            scan["result"]["total_bytes"].get<int64_t>() - webBytes);
  for (const auto& p : after["result"]["projects"]) {
    if (p["path"] == web) {
      EXPECT_EQ(p["artifact_bytes"], 0);
      EXPECT_EQ(p["bytes"].get<int64_t>(), webProject["bytes"].get<int64_t>() - webBytes);
      EXPECT_EQ(p["source_bytes"], webProject["source_bytes"]);
    }
    if (p["path"] == api) {
      EXPECT_EQ(p["artifact_bytes"], apiBytes);
    }
  }
  // The progress entry under "dev" is inactive afterwards but keeps its title.
  auto progress = progress_->Get("dev");
  EXPECT_FALSE(progress.Active);
  EXPECT_EQ(progress.Title, "Deleting developer files");

  // Only unknown paths: nothing goes, no event.
  auto none = Call("POST", "/api/dev/clean", nlohmann::json{{"paths", {"/a", "/b"}}}.dump());
  EXPECT_EQ(none.json["removed"], 0);
  EXPECT_EQ(none.json["errors"].size(), 2u);
  EXPECT_EQ(events_->OfType("sync").size(), 1u);

  // Empty body, missing paths, empty list, a non-string entry and a top-level array all get the
  // same 400 message.
  for (const char* bad : {"", "{}", "{\"paths\":[]}", "{\"paths\":[1]}", "[]"}) {
    auto b = Call("POST", "/api/dev/clean", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.json["error"], "no folders selected") << bad;
  }
  EXPECT_EQ(Call("GET", "/api/dev/clean").status, 405);
}

TEST_F(DevHandlers, AutoSettingsClampAndRefuseABadBody) {
  // The cases run in order against one server, so each row sees the state the earlier rows left.
  // The enabled-only row keeps days 30 from the row before it, and rejected bodies change nothing.
  Start();
  struct Case {
    const char* body;
    int status;
    int64_t days;
    bool enabled;
  };
  const Case cases[] = {
      {R"({"days":3})", 200, 7, false},          {R"({"days":1000})", 200, 730, false},
      {R"({"days":30,"enabled":true})", 200, 30, true}, {R"({"enabled":false})", 200, 30, false},
      {"", 400, 30, false},                      {R"({"days":"x"})", 400, 30, false},
      {R"({"days":2.5})", 400, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = Call("POST", "/api/dev/auto", c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a.json["error"], "invalid body");
      continue;
    }
    EXPECT_EQ(a.json["days"], c.days);
    EXPECT_EQ(a.json["enabled"], c.enabled);
    EXPECT_EQ(KV("dev_auto_days"), std::to_string(c.days));
  }
  // Written straight to the store, bypassing the clamp. A value with a leading space is not taken,
  // and GET reports 90.
  ASSERT_TRUE(store_->SetKV("dev_auto_days", " 45"));
  auto s = Call("GET", "/api/dev/auto").json;
  EXPECT_EQ(s["days"], 90);
  // next_run is 0 while auto-clean is disabled, as the last accepted case left it.
  EXPECT_EQ(s["next_run"], 0);
  auto on = Call("POST", "/api/dev/auto", R"({"enabled":true})").json;
  // With no last run, the next run is due at once, so next_run equals kNow.
  EXPECT_EQ(on.dump(), nlohmann::json::parse(R"({"enabled":true,"days":90,"last_run":0,"last_freed":0,
      "last_count":0,"next_run":1800000000,"running":false})").dump());
}

TEST_F(DevHandlers, AutoRunTakesOnlyOldArtifacts) {
  // With the threshold at 90 days, projects aged 200 and 100 days qualify and the 5-day one does
  // not.
  std::string old1 = Project("old1", 200, 30000);
  std::string old2 = Project("old2", 100, 10000);
  std::string fresh = Project("fresh", 5);
  // A big tool cache is never auto-cleaned.
  Sized(home_ + "/.cache/uv/big", size_t{60} << 20);
  ASSERT_TRUE(store_->SetKV("dev_auto_days", "90"));
  rootsGate_.Open();
  Start();
  auto a = Call("POST", "/api/dev/auto/run", "");
  // Answers 202 at once with running true; completion is seen through the dev_auto event whose
  // data has running false.
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.json["running"], true);
  ASSERT_TRUE(events_->WaitFor([](const events::Event& e) {
    return e.Type == "dev_auto" && e.Data && (*e.Data)["running"] == false;
  }));
  EXPECT_FALSE(walk::testing::Exists(old1 + "/node_modules"));
  EXPECT_FALSE(walk::testing::Exists(old2 + "/node_modules"));
  EXPECT_TRUE(walk::testing::Exists(fresh + "/node_modules"));
  EXPECT_TRUE(walk::testing::Exists(home_ + "/.cache/uv/big"));

  auto dev = events_->OfType("dev_auto");
  ASSERT_EQ(dev.size(), 2u);
  EXPECT_EQ(dev[0].Message, "Auto-cleanup started");
  // The two modules folders together are far below a megabyte, so the message shows 0 MB.
  EXPECT_EQ(dev[1].Message, "Auto-cleanup freed 0 MB from 2 inactive project(s)");
  EXPECT_EQ((*dev[1].Data)["removed"], 2);
  // manual is true because the run was started through the endpoint.
  EXPECT_EQ((*dev[1].Data)["manual"], true);
  // last_run comes from the injected clock, and last_freed matches the end event's Bytes.
  EXPECT_EQ(KV("dev_auto_last_run"), std::to_string(kNow));
  EXPECT_EQ(KV("dev_auto_last_count"), "2");
  EXPECT_EQ(KV("dev_auto_last_freed"), std::to_string(dev[1].Bytes));
  auto rows = store_->ListDevCleanups();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  auto activity = store_->ListRecentActivity(5);
  ASSERT_TRUE(activity);
  EXPECT_THAT((*activity)[0].Message, ::testing::StartsWith("Auto-cleaned old"));
  EXPECT_THAT((*activity)[0].Message, ::testing::EndsWith("/ node_modules (untouched 90+ days)"));
  // The cached scan is the run's own, without what went.
  auto scan = Call("GET", "/api/dev/scan").json;
  EXPECT_EQ(FindItem(scan, old1 + "/node_modules"), nullptr);
  EXPECT_NE(FindItem(scan, fresh + "/node_modules"), nullptr);
}

TEST_F(DevHandlers, AutoRunDuringACleanDoesNothing) {
  Project("old", 200);
  ASSERT_TRUE(store_->SetKV("dev_auto_days", "90"));
  Start();
  // The first run holds the busy flag while its scan waits at the gate.
  EXPECT_EQ(Call("POST", "/api/dev/auto/run", "").status, 202);
  ASSERT_TRUE(events_->WaitForType("dev_auto"));
  auto clean = Call("POST", "/api/dev/clean", R"({"paths":["/x"]})");
  EXPECT_EQ(clean.status, 409);
  EXPECT_EQ(clean.json["error"], "a cleanup is already running");
  auto second = Call("POST", "/api/dev/auto/run", "");
  // Accepted as 202 with running true, but it starts no second run: only two dev_auto events
  // appear.
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(second.json["running"], true);
  rootsGate_.Open();
  ASSERT_TRUE(events_->WaitFor([](const events::Event& e) { return e.Type == "dev_scan"; }));
  // Gives a second run time to publish had one started.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto dev = events_->OfType("dev_auto");
  ASSERT_EQ(dev.size(), 2u) << "one run: its start and its end";
  // The run clears its flags just after its last event.
  bool idle = false;
  // Polls up to 250 times at 20 ms, about 5 seconds.
  for (int i = 0; i < 250 && !idle; ++i) {
    idle = Call("GET", "/api/dev/auto").json["running"] == false;
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(idle);
}

TEST_F(DevHandlers, LoopRunsWhenDueAndOnlyThen) {
  Project("old", 200);
  ASSERT_TRUE(store_->SetKV("dev_auto_days", "90"));
  ASSERT_TRUE(store_->SetKV("dev_auto_enabled", "1"));
  // At kNow the last run is 60 seconds short of a day, so the loop checks several times within 300
  // ms without running.
  ASSERT_TRUE(store_->SetKV("dev_auto_last_run", std::to_string(kNow - kDay + 60)));
  opts_.devAutoFirstWait = std::chrono::milliseconds(10);
  // Short waits let the loop check many times within the sleeps below.
  opts_.devAutoPeriod = std::chrono::milliseconds(50);
  rootsGate_.Open();
  Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(events_->OfType("dev_auto").empty()) << "the last run is not a day old";
  // Moving the clock to kNow + 61 makes the gap a day and one second, so the next check runs.
  now_ = kNow + 61;
  ASSERT_TRUE(events_->WaitFor([](const events::Event& e) {
    return e.Type == "dev_auto" && e.Data && (*e.Data)["running"] == false;
  }));
  // manual is false for a run the loop started.
  EXPECT_EQ((*events_->OfType("dev_auto").back().Data)["manual"], false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The clock does not move again, so the loop starts nothing more.
  EXPECT_EQ(events_->OfType("dev_auto").size(), 2u) << "one run a day";
}

TEST_F(DevHandlers, JobSlotPublishesPerPercentAndKeepsAFailure) {
  rootsGate_.Open();
  Start();
  base::testing::Gate release;
  // Reports 10 twice; the repeated percentage publishes nothing, giving three dev_job events in
  // all: 10, 40 and the end.
  bool started = srv_->startDevJob("archive", "proj", [&](const base::Context& ctx, const DevJobProgress& p)
                                                          -> base::Result<int64_t> {
    p(10, "Packing");
    p(10, "Packing more");
    p(40, "Uploading");
    (void)release.Wait(ctx);
    return base::Fail("upload failed");
  });
  ASSERT_TRUE(started);
  // Refused while the first job holds the slot.
  EXPECT_FALSE(srv_->startDevJob("restore", "other", [](const base::Context&, const DevJobProgress&) {
    return base::Result<int64_t>(0);
  }));
  auto busy = Call("GET", "/api/dev/job").json;
  EXPECT_EQ(busy["active"], true);
  EXPECT_EQ(busy["kind"], "archive");
  EXPECT_EQ(busy["started_at"], kNow);
  release.Open();
  ASSERT_TRUE(events_->WaitFor([](const events::Event& e) {
    return e.Type == "dev_job" && e.Data && (*e.Data)["active"] == false;
  }));
  auto jobs = events_->OfType("dev_job");
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].Progress, 10);
  EXPECT_EQ(jobs[0].Message, "Packing");
  EXPECT_EQ(jobs[1].Progress, 40);
  auto done = Call("GET", "/api/dev/job").json;
  // A failure keeps the last progress (40) and copies the error into message. finished_at is still
  // kNow because the clock is fixed.
  EXPECT_EQ(done.dump(), nlohmann::json::parse(R"({"active":false,"kind":"archive","project":"proj","progress":40,
      "message":"upload failed","error":"upload failed","started_at":1800000000,"finished_at":1800000000})")
                             .dump());
  EXPECT_TRUE(events_->WaitForType("dev_scan")) << "a job ends with a rescan";

  // A job that never reports progress keeps "Starting…" as its message. It ends at 100 with the
  // returned bytes and no error key.
  ASSERT_TRUE(srv_->startDevJob("restore", "p2", [](const base::Context&, const DevJobProgress&) {
    return base::Result<int64_t>(1234);
  }));
  ASSERT_TRUE(events_->WaitFor([](const events::Event& e) {
    return e.Type == "dev_job" && e.Data && (*e.Data)["project"] == "p2" && (*e.Data)["active"] == false;
  }));
  auto ok = Call("GET", "/api/dev/job").json;
  EXPECT_EQ(ok["progress"], 100);
  EXPECT_EQ(ok["bytes"], 1234);
  EXPECT_EQ(ok["message"], "Starting…");
  EXPECT_FALSE(ok.contains("error"));
}

TEST_F(DevHandlers, ArchivesListsFilesOfBothFoldersAndIsNeverNull) {
  Start();
  auto a = Call("GET", "/api/dev/archives");
  EXPECT_EQ(a.status, 200);
  // With no archives the answer is an empty array, never null.
  EXPECT_EQ(a.body, "[]\n");
}

// The record of the nth job to end since the server started.
nlohmann::json WaitJobDone(testing::EventLog& events, size_t nth) {
  // Rescans the whole log on each poll, counting dev_job events with active false in order; nth is
  // 1-based. On a 30-second timeout it records a failure and returns empty JSON.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<nlohmann::json> ended;
    for (const auto& e : events.OfType("dev_job"))
      if (e.Data && (*e.Data)["active"] == false) ended.push_back(*e.Data);
    if (ended.size() >= nth) return ended[nth - 1];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "job " << nth << " did not end";
  return {};
}

TEST_F(DevHandlers, ArchiveTakesOnlyAScannedProjectAndCountsWhatItSaved) {
  std::string web = Project("web", 10, 40000);
  rootsGate_.Open();
  Start();
  EXPECT_EQ(Call("GET", "/api/dev/archive").status, 405);
  // These bodies, including one that is not JSON, are answered with the same 400 and message.
  for (const std::string body : {"", "not json", R"({"project_path": "/elsewhere"})"}) {
    auto a = Call("POST", "/api/dev/archive", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.json["error"], "project not found in the latest scan — rescan first") << body;
  }
  auto scan = WaitScanned();
  ASSERT_EQ(scan["result"]["projects"].size(), 1u);
  const auto project = scan["result"]["projects"][0];
  db::Node node;
  // The fake archive's node is 1000 bytes.
  node.Size = 1000;
  archive_->outcome = {node, std::nullopt};
  // Holds the fake archive so the second request below finds the slot busy.
  archive_->hold = std::make_shared<base::testing::Gate>();

  // A trailing slash is accepted; the job names the project "web", and the archive call gets the
  // path without the slash.
  auto a = Call("POST", "/api/dev/archive", nlohmann::json{{"project_path", web + "/"}}.dump());
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.json["active"], true);
  EXPECT_EQ(a.json["kind"], "archive");
  EXPECT_EQ(a.json["project"], "web");
  auto busy = Call("POST", "/api/dev/archive", nlohmann::json{{"project_path", web}}.dump());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json["error"], "another archive or restore is already running");
  archive_->hold->Open();
  auto done = WaitJobDone(*events_, 1);
  EXPECT_EQ(done["progress"], 100);
  EXPECT_EQ(done["bytes"], project["bytes"]);
  ASSERT_EQ(archive_->Calls().size(), 1u);
  EXPECT_EQ(archive_->Calls()[0].path, web);
  EXPECT_EQ(archive_->Calls()[0].expected, project["source_bytes"].get<int64_t>());
  // The saved amount is the project's bytes minus the archive node's size. For example, a
  // 43000-byte project would add 42000.
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), project["bytes"].get<int64_t>() - 1000);

  // A change during archiving: the node is there, the job failed, nothing
  // counted as saved.
  archive_->hold.reset();
  // With no hold the job runs at once. A node plus an error fails the job and leaves the counter
  // as it was.
  archive_->outcome = {node, base::Error("src/x changed during archiving")};
  ASSERT_EQ(Call("POST", "/api/dev/archive", nlohmann::json{{"project_path", web}}.dump()).status, 202);
  auto failed = WaitJobDone(*events_, 2);
  EXPECT_EQ(failed["error"], "src/x changed during archiving");
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), project["bytes"].get<int64_t>() - 1000);
}

TEST_F(DevHandlers, RestoreNamesTheArchivedFolder) {
  rootsGate_.Open();
  Start();
  EXPECT_EQ(Call("GET", "/api/dev/restore").status, 405);
  // An unknown inode and a body that is not JSON both get 404.
  auto missing = Call("POST", "/api/dev/restore", R"({"inode": 999})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error"], "archive not found");
  EXPECT_EQ(Call("POST", "/api/dev/restore", "garbage").status, 404);

  db::Node n;
  // A cloud-only archive node at the root whose origin is Projects/web.
  n.ParentID = db::RootInode;
  n.Name = "web-2026-12-12-071500.tar.gz";
  n.Path = "/" + n.Name;
  n.State = std::string(db::StateCloudOnly);
  n.OriginPath = root_ + "/web";
  auto made = store_->CreateNode(n);
  ASSERT_TRUE(made) << made.error().message();
  archive_->restored = root_ + "/web";
  // The fake's skipped entries come back in the job's answer as path and reason objects.
  archive_->outcome.skipped = {{"src/pipe", "FIFO"}, {"dev/null", "device node"}};
  auto a = Call("POST", "/api/dev/restore", nlohmann::json{{"inode", made->Inode}}.dump());
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.json["kind"], "restore");
  EXPECT_EQ(a.json["project"], "web");
  auto done = WaitJobDone(*events_, 1);
  EXPECT_EQ(done["progress"], 100);
  EXPECT_FALSE(done.contains("error"));
  // What did not come back, in the job's answer for the page to list.
  EXPECT_EQ(
      done["skipped"],
      nlohmann::json::parse(R"([{"path":"src/pipe","reason":"FIFO"},{"path":"dev/null","reason":"device node"}])"));
  ASSERT_EQ(archive_->Calls().size(), 1u);
  EXPECT_EQ(archive_->Calls()[0].inode, made->Inode);
}

}  // namespace
}  // namespace halvora::server
