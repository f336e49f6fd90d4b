// The app cleaner's routes on a running server over a fake machine: bundles
// in a scratch system root and home, an administrator prompt that runs its
// script there, and the real store for the activity log and history.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "appclean/places.h"
#include "appclean/testing/bundles.h"
#include "devclean/disk_size.h"
#include "devclean/freed.h"
#include "devclean/testing/fake_roots.h"
#include "server/testing/fake_archive.h"
#include "server/testing/handler_fixture.h"

namespace halvora::server {
namespace {

namespace wt = walk::testing;
using appclean::testing::MakeBundles;

// Runs the script as the password dialog would, after looking at the
// machine; or answers as told; or waits until released.
class TestPrompt : public devclean::AdminPrompt {
 public:
  // The prompt text is recorded first, then the optional hook runs, still under the lock. Then
  // `entered` is signalled, and the call blocks while `hold` is set. Finally it returns the given
  // error, or runs the script through a root shell prompt on the default runner.
  base::Status Run(const std::string& script, const std::string& prompt) override {
    std::unique_lock lock(mu);
    prompts.push_back(prompt);
    if (before) before();
    entered = true;
    cv.notify_all();
    // A test releases the wait by clearing `hold` under `mu` and notifying `cv`.
    cv.wait(lock, [&] { return !hold; });
    if (answer) return base::Fail(*answer);
    return devclean::RootShellPrompt(cmdrun::DefaultRunner(), [] { return true; }).Run(script, prompt);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, entered = false;
  std::vector<std::string> prompts;
  std::optional<base::Error> answer;
  std::function<void()> before;
};

class AppRoutes : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    ASSERT_TRUE(roots_.ok());
    // Both tool paths are redirected into the scratch tree. TearDown resets them after the server
    // stops.
    cmdrun::SetToolPath("/usr/bin/mdls", roots_.tree().Path("no-mdls"));
    cmdrun::SetToolPath("/usr/bin/mdfind", roots_.tree().Path("no-mdfind"));
    apps_ = roots_.tree().Dir("root/Applications");
    roots_.tree().Dir("root/var/tmp");
    lib_ = roots_.home() + "/Library";
  }
  void TearDown() override {
    HandlerTest::TearDown();
    cmdrun::ResetToolPaths();
  }
  // The server gets this fixture's prompt and fake archive in place of the defaults.
  Server::Deps MakeDeps() override {
    Server::Deps d = HandlerTest::MakeDeps();
    d.adminPrompt = prompt_;
    d.archive = archive_;
    return d;
  }
  // Scans and waits for the result.
  nlohmann::json Scan(bool refresh = true) {
    // Only the first call may force a rescan. The polls that follow never do, and they give up
    // after 600 tries 100 ms apart, about a minute.
    Answer a = Call("GET", refresh ? "/api/apps/scan?refresh=1" : "/api/apps/scan");
    EXPECT_EQ(a.status, 200);
    for (int i = 0; i < 600; ++i) {
      a = Call("GET", "/api/apps/scan");
      if (!a.json["scanning"].get<bool>() && !a.json["result"].is_null()) return a.json["result"];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "scan did not finish";
    return {};
  }
  nlohmann::json App(const nlohmann::json& result, const std::string& name) {
    for (const auto& a : result["apps"]) {
      if (a["name"] == name) return a;
    }
    return nullptr;
  }
  // The extra text goes in before the closing brace. For example, Body("ids", {"a"}, R"("x":1)")
  // gives {"ids":["a"],"x":1}.
  std::string Body(const std::string& key, const std::vector<std::string>& list, const std::string& extra = "") {
    nlohmann::json j = {{key, list}};
    std::string s = j.dump();
    if (!extra.empty()) s.insert(s.size() - 1, "," + extra);
    return s;
  }

  devclean::testing::FakeRoots roots_;
  std::shared_ptr<TestPrompt> prompt_ = std::make_shared<TestPrompt>();
  std::string apps_, lib_;
  std::shared_ptr<testing::FakeArchive> archive_ = std::make_shared<testing::FakeArchive>();
};

// Second.app appears only after the first scan. Both GET and POST without refresh answer the
// cached result of one app, and only the refreshed scan finds two.
TEST_F(AppRoutes, OnlyRefreshForcesAScan) {
  Start();
  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/First.app", .id = "org.first.app"}}));
  auto first = Scan(false);
  EXPECT_EQ(first["apps"].size(), 1u);
  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/Second.app", .id = "org.second.app"}}));
  for (const char* method : {"GET", "POST"}) {
    Answer a = Call(method, "/api/apps/scan");
    EXPECT_FALSE(a.json["scanning"].get<bool>()) << method;
    EXPECT_EQ(a.json["result"]["apps"].size(), 1u);
    EXPECT_EQ(a.json["error"], "");
    EXPECT_FALSE(a.json["busy"].get<bool>());
  }
  EXPECT_EQ(Scan(true)["apps"].size(), 2u);
}

// Each case is refused before any scan or removal. The leftover case gets "scan first" because
// this test never scans.
TEST_F(AppRoutes, RefusalsBeforeAnyWork) {
  Start();
  struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/api/apps/remove", "", 405, "POST required"},
      {"POST", "/api/apps/remove", "{}", 400, "no apps selected"},
      {"POST", "/api/apps/remove", "not json", 400, "no apps selected"},
      {"POST", "/api/apps/remove", R"({"paths":[1]})", 400, "no apps selected"},
      {"GET", "/api/apps/caches/clean", "", 405, "POST required"},
      {"POST", "/api/apps/caches/clean", R"({"paths":[]})", 400, "no caches selected"},
      {"POST", "/api/apps/leftovers/remove", R"({"ids":[]})", 400, "nothing selected"},
      {"POST", "/api/apps/leftovers/remove", R"({"ids":["acme"]})", 409, "scan first"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(a.json["error"], c.error) << c.path << " " << c.body;
  }
}

// An immutable bundle can't be moved without the administrator, so Admin and Admin2 land in the
// batch. Busy is scanned while its program runs, so it is blocked.
TEST_F(AppRoutes, UserAppsGoFirstThenOnePromptForTheAdministratorsApps) {
  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/User.app", .id = "org.user.app"},
                           {.path = apps_ + "/Admin.app", .id = "org.admin.app"},
                           {.path = apps_ + "/Admin2.app", .id = "org.admin2.app"},
                           {.path = apps_ + "/Busy.app", .id = "org.busy.app"}}));
  // Root may write anything but an immutable bundle: that one needs the
  // administrator here.
  if (!appclean::testing::Chattr("+i", apps_ + "/Admin.app")) GTEST_SKIP() << "chattr is not supported here";
  appclean::testing::Chattr("+i", apps_ + "/Admin2.app");
  appclean::testing::RunningProgram busy(apps_ + "/Busy.app", "Busy");
  ASSERT_TRUE(busy.ok());
  Start();
  auto scan = Scan();
  EXPECT_TRUE(App(scan, "Admin")["needs_admin"].get<bool>());
  EXPECT_EQ(App(scan, "Busy")["blocked"], "In use; quit it first");

  bool userGoneAtPrompt = false;
  // The hook runs when the prompt appears, so it records whether User.app was already gone. The
  // cancelled answer means the script never runs, so Admin.app stays.
  prompt_->before = [&] {
    userGoneAtPrompt = !wt::Exists(apps_ + "/User.app");
    appclean::testing::Chattr("-i", apps_ + "/Admin.app");
  };
  prompt_->answer = devclean::ErrCancelled;
  // The trailing slash on Admin.app still matches after CleanPath, and /nowhere/X.app matches no
  // scanned app.
  Answer a = Call("POST", "/api/apps/remove",
                  Body("paths", {apps_ + "/User.app", apps_ + "/Admin.app/", apps_ + "/Busy.app", "/nowhere/X.app"}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(userGoneAtPrompt);
  EXPECT_EQ(prompt_->prompts,
            (std::vector<std::string>{"Halvora wants to permanently delete this app installed by an administrator."}));
  EXPECT_EQ(a.json["removed"], 1);
  EXPECT_EQ(a.json["freed_bytes"], App(scan, "User")["bytes"]);
  // Errors from the per-path loop come first, in request order. Errors from the batch are appended
  // after the loop.
  EXPECT_EQ(a.json["errors"], nlohmann::json({"Busy: quit the app first", "/nowhere/X.app: not in the latest scan, rescan first",
                                              "Admin: cancelled"}));
  EXPECT_TRUE(wt::Exists(apps_ + "/Admin.app"));
  EXPECT_TRUE(wt::Exists(apps_ + "/Busy.app"));
  auto after = Call("GET", "/api/apps/scan").json["result"];
  EXPECT_TRUE(App(after, "User").is_null());
  // pruneApps drops User from the cached scan, and app_bytes falls by exactly its scanned size.
  EXPECT_EQ(after["app_bytes"].get<int64_t>(), scan["app_bytes"].get<int64_t>() - App(scan, "User")["bytes"].get<int64_t>());

  // Given the password, the batch goes; its apps are counted once gone.
  prompt_->answer.reset();
  // With no answer set, the script really runs. The hook first clears the immutable flag so the
  // deletion can succeed.
  prompt_->before = [&] { appclean::testing::Chattr("-i", apps_ + "/Admin2.app"); };
  a = Call("POST", "/api/apps/remove", Body("paths", {apps_ + "/Admin2.app"}));
  EXPECT_EQ(a.json["removed"], 1);
  EXPECT_TRUE(a.json["errors"].is_null());
  EXPECT_FALSE(wt::Exists(apps_ + "/Admin2.app"));
  auto activity = store_->ListRecentActivity(10);
  ASSERT_TRUE(activity);
  // Activity is listed newest first.
  EXPECT_EQ((*activity)[0].Message, "Uninstalled Admin2");
  EXPECT_EQ((*activity)[1].Message, "Uninstalled User");
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"),
            App(scan, "User")["bytes"].get<int64_t>() + App(scan, "Admin2")["bytes"].get<int64_t>());
}

TEST_F(AppRoutes, DataGoesOnlyWhenAskedFor) {
  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/Keep.app", .id = "org.keep.app"},
                           {.path = apps_ + "/Wipe.app", .id = "org.wipe.app"}}));
  roots_.tree().Sized("home/Library/Application Support/org.keep.app/db", 30000);
  roots_.tree().Sized("home/Library/Application Support/org.wipe.app/db", 30000);
  roots_.tree().File("home/Library/Logs/Wipe/log");
  Start();
  auto scan = Scan();
  auto keep = App(scan, "Keep"), wipe = App(scan, "Wipe");
  // The data total includes the Logs folder as well as the 30000-byte database, so it is larger
  // than 30000.
  ASSERT_GT(wipe["data_bytes"].get<int64_t>(), 30000);

  Answer a = Call("POST", "/api/apps/remove", Body("paths", {apps_ + "/Keep.app"}, R"("include_data":false)"));
  EXPECT_EQ(a.json["freed_bytes"], keep["bytes"]);
  EXPECT_TRUE(wt::Exists(lib_ + "/Application Support/org.keep.app/db"));

  a = Call("POST", "/api/apps/remove", Body("paths", {apps_ + "/Wipe.app"}, R"("include_data":true)"));
  EXPECT_EQ(a.json["freed_bytes"], wipe["bytes"].get<int64_t>() + wipe["data_bytes"].get<int64_t>());
  EXPECT_TRUE(a.json["errors"].is_null());
  EXPECT_FALSE(wt::Exists(lib_ + "/Application Support/org.wipe.app"));
  EXPECT_FALSE(wt::Exists(lib_ + "/Logs/Wipe"));
  // Only the app's own log folder goes; its parent Logs folder stays.
  EXPECT_TRUE(wt::Exists(lib_ + "/Logs"));
}

TEST_F(AppRoutes, ClearedCacheEntersTheHistory) {
  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/Editor.app", .id = "com.acme.editor"}}));
  // `21 << 20` is 22020096 bytes, 21 MiB, allocated on disk.
  ASSERT_TRUE(appclean::testing::Allocated(lib_ + "/Caches/com.acme.editor/blob", 21 << 20));
  Start();
  auto scan = Scan();
  ASSERT_EQ(scan["caches"].size(), 1u);
  int64_t bytes = scan["caches"][0]["bytes"];
  Answer a = Call("POST", "/api/apps/caches/clean",
                  Body("paths", {lib_ + "/Caches/com.acme.editor", lib_ + "/Caches/other"}));
  EXPECT_EQ(a.json["removed"], 1);
  EXPECT_EQ(a.json["freed_bytes"], bytes);
  EXPECT_EQ(a.json["errors"], nlohmann::json({lib_ + "/Caches/other: not in the latest scan, rescan first"}));
  EXPECT_FALSE(wt::Exists(lib_ + "/Caches/com.acme.editor"));
  auto history = store_->ListDevCleanups();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Kind, "cache");
  EXPECT_EQ((*history)[0].Name, "com.acme.editor");
  EXPECT_EQ((*history)[0].Project, "Editor cache");
  EXPECT_EQ((*history)[0].Bytes, bytes);
  auto activity = store_->ListRecentActivity(1);
  EXPECT_EQ((*activity)[0].Message, "Cleared Editor cache (regenerable)");
  auto after = Call("GET", "/api/apps/scan").json["result"];
  EXPECT_TRUE(after["caches"].empty());
  EXPECT_EQ(after["cache_bytes"], 0);
}

TEST_F(AppRoutes, LeftoversAnswerAnEmptyErrorList) {
  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/Other.app", .id = "org.other.app"}}));
  std::string old = roots_.tree().File("home/Library/Preferences/com.acme.editor.plist", "prefs");
  ASSERT_TRUE(appclean::testing::Age(old, 40));
  Start();
  auto scan = Scan();
  ASSERT_EQ(scan["leftovers"].size(), 1u);
  // What the disk gets back for the file is its blocks, not its 5 bytes.
  struct stat st {};
  ASSERT_EQ(::lstat(old.c_str(), &st), 0);
  // The expected freed figure is the file's allocated blocks.
  const devclean::Released back{devclean::diskBytes(st), 0};
  Answer a = Call("POST", "/api/apps/leftovers/remove", Body("ids", {"acme"}));
  ASSERT_EQ(a.status, 200);
  // Only the first line of the raw body is compared. This pins the key order and the literal `[]`
  // for errors.
  EXPECT_EQ(a.body.substr(0, a.body.find('\n')),
            R"({"removed":1,"freed_bytes":)" + std::to_string(back.freed) + R"(,"pending_bytes":0,"message":")" +
                devclean::ReleasedText(back) + R"(","errors":[]})");
  EXPECT_FALSE(wt::Exists(old));
  auto activity = store_->ListRecentActivity(1);
  EXPECT_EQ((*activity)[0].Message, "Removed what 1 deleted app left behind");
  EXPECT_EQ((*activity)[0].Path, "/leftovers");
  auto after = Call("GET", "/api/apps/scan").json["result"];
  EXPECT_TRUE(after["leftovers"].empty());
  EXPECT_EQ(after["leftover_bytes"], 0);
}

TEST_F(AppRoutes, IconsOnlyForScannedAppsAndCachedByTheBrowser) {
  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/Pic.app", .id = "org.pic.app", .iconFile = "icon.png"},
                           {.path = apps_ + "/Bare.app", .id = "org.bare.app"}}));
  cmdrun::Command make;
  // The convert tool writes a 300x200 solid PNG as Pic's icon.
  make.argv = {"/usr/bin/convert", "-size", "300x200", "xc:blue", "PNG32:" + apps_ + "/Pic.app/Contents/Resources/icon.png"};
  roots_.tree().Dir("root/Applications/Pic.app/Contents/Resources");
  auto r = cmdrun::SystemRunner().Run(make);
  ASSERT_TRUE(r && r->ok());
  ASSERT_TRUE(MakeBundles({{.path = roots_.tree().Path("elsewhere/Out.app"), .iconFile = "icon.png"}}));
  roots_.tree().Dir("elsewhere/Out.app/Contents/Resources");
  ::link((apps_ + "/Pic.app/Contents/Resources/icon.png").c_str(),
         roots_.tree().Path("elsewhere/Out.app/Contents/Resources/icon.png").c_str());
  Start();
  Scan();

  auto c = Client();
  auto out = c.Get("/api/apps/icon?path=" + httplib::detail::encode_query_param(roots_.tree().Path("elsewhere/Out.app")));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 404);
  EXPECT_EQ(out->body, "404 page not found\n");

  // A scanned app without an icon file has nothing to show, and says so
  // without an error status.
  auto bare = c.Get("/api/apps/icon?path=" + httplib::detail::encode_query_param(apps_ + "/Bare.app"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 204);
  EXPECT_TRUE(bare->body.empty());

  std::string url = "/api/apps/icon?path=" + httplib::detail::encode_query_param(apps_ + "/Pic.app");
  auto icon = c.Get(url);
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(icon->get_header_value("Cache-Control"), "max-age=86400");
  // Bytes 1 to 3 of the PNG signature spell "PNG".
  EXPECT_EQ(icon->body.substr(1, 3), "PNG");
  std::string lastModified = icon->get_header_value("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  // Repeating the request with the Last-Modified value gives 304 and an empty body from serveFile.
  auto again = c.Get(url, {{"If-Modified-Since", lastModified}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
}

TEST_F(AppRoutes, OneCleanupAtATime) {
  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/Admin.app", .id = "org.admin.app"}}));
  // Without chattr the bundle would not need the administrator, so the test is skipped.
  if (!appclean::testing::Chattr("+i", apps_ + "/Admin.app")) GTEST_SKIP() << "chattr is not supported here";
  Start();
  Scan();
  {
    std::lock_guard lock(prompt_->mu);
    prompt_->hold = true;
    prompt_->answer = devclean::ErrCancelled;
  }
  // The first removal runs on another thread and blocks inside the prompt, because `hold` is set.
  auto first = std::async(std::launch::async, [&] { return Call("POST", "/api/apps/remove", Body("paths", {apps_ + "/Admin.app"})); });
  {
    std::unique_lock lock(prompt_->mu);
    // Once the prompt is entered, the first request is known to hold the busy flag.
    prompt_->cv.wait(lock, [&] { return prompt_->entered; });
  }
  EXPECT_TRUE(Call("GET", "/api/apps/scan").json["busy"].get<bool>());
  // Both bodies are valid, so the 409 comes from the busy flag and not from input checks.
  for (const char* route : {"/api/apps/remove", "/api/apps/caches/clean"}) {
    Answer a = Call("POST", route, Body("paths", {"/x.app"}));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.json["error"], "another app cleanup is running");
  }
  Answer a = Call("POST", "/api/apps/leftovers/remove", Body("ids", {"x"}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.json["error"], "another app cleanup is running");
  {
    std::lock_guard lock(prompt_->mu);
    prompt_->hold = false;
  }
  prompt_->cv.notify_all();
  // After release the cancelled answer ends the batch. The flag is dropped once that request
  // returns.
  EXPECT_EQ(first.get().json["errors"], nlohmann::json({"Admin: cancelled"}));
  appclean::testing::Chattr("-i", apps_ + "/Admin.app");
  EXPECT_FALSE(Call("GET", "/api/apps/scan").json["busy"].get<bool>());
}

TEST_F(AppRoutes, ArchiveHandsTheAppCleanersRemoverAndDropsTheApp) {
  Start();
  EXPECT_EQ(Call("GET", "/api/apps/archive").status, 405);
  // "not json" becomes an empty object with an empty path, which no scanned app matches.
  auto unknown = Call("POST", "/api/apps/archive", "not json");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json["error"], "app not found in the latest scan, rescan first");

  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/First.app", .id = "org.first.app"}}));
  auto app = App(Scan(), "First");
  ASSERT_FALSE(app.is_null());
  db::Node node;
  node.Size = 10;
  // The fake archive reports success with a node Size of 10. The counter check below expects the
  // scanned bytes minus those 10.
  archive_->outcome = {node, std::nullopt};
  auto a = Call("POST", "/api/apps/archive", nlohmann::json{{"path", apps_ + "/First.app/"}}.dump());
  // 202 means the job was accepted to run in the background. The request does not wait for the
  // archive.
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.json["kind"], "archive");
  EXPECT_EQ(a.json["project"], "First");
  nlohmann::json job;
  // The job is polled up to 1500 times 20 ms apart, about 30 seconds.
  for (int i = 0; i < 1500; ++i) {
    job = Call("GET", "/api/dev/job").json;
    if (job["active"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(job["active"], false);
  EXPECT_EQ(job["progress"], 100);
  EXPECT_EQ(job["bytes"], app["bytes"]);
  ASSERT_EQ(archive_->Calls().size(), 1u);
  EXPECT_EQ(archive_->Calls()[0].path, apps_ + "/First.app");
  EXPECT_EQ(archive_->Calls()[0].expected, app["bytes"].get<int64_t>());
  struct stat st;
  EXPECT_NE(::lstat((apps_ + "/First.app").c_str(), &st), 0) << "the app cleaner's remover ran";
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), app["bytes"].get<int64_t>() - 10);
  auto cached = Call("GET", "/api/apps/scan").json;
  EXPECT_TRUE(App(cached["result"], "First").is_null());
}

TEST_F(AppRoutes, ArchiveRefusesAppsItCouldNotRemoveAfterwards) {
  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/Busy.app", .id = "org.busy.app"},
                           {.path = apps_ + "/Admin.app", .id = "org.admin.app"}}));
  // Root may write anything but an immutable bundle.
  const bool admin = appclean::testing::Chattr("+i", apps_ + "/Admin.app");
  appclean::testing::RunningProgram busy(apps_ + "/Busy.app", "Busy");
  ASSERT_TRUE(busy.ok());
  Start();
  Scan();
  struct Case {
    std::string app, error;
  };
  std::vector<Case> cases = {{"Busy.app", "Busy: In use; quit it first"}};
  if (admin) {
    cases.push_back({"Admin.app",
                     "Admin was installed by an administrator, so Halvora can't remove it after archiving. "
                     "Uninstall it instead."});
  }
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/apps/archive", nlohmann::json{{"path", apps_ + "/" + c.app}}.dump());
    EXPECT_EQ(a.status, 400) << c.app;
    EXPECT_EQ(a.json["error"], c.error) << c.app;
  }
  if (admin) appclean::testing::Chattr("-i", apps_ + "/Admin.app");
  EXPECT_TRUE(archive_->Calls().empty());
  // Neither refusal started a job, so the job slot's kind is still empty.
  EXPECT_EQ(Call("GET", "/api/dev/job").json["kind"], "");
}

}  // namespace
}  // namespace halvora::server
