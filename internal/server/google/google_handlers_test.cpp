// The Google connection endpoints against the fake Google server: the whole
// sign-in through the routes, refused callbacks that change nothing, the
// client-file search, the connection test's answers, disconnecting, the
// built-in client and switching the provider back and forth.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "gdrive/router.h"
#include "gdrive/testing/fake_google.h"
#include "server/google/google_links.h"
#include "server/testing/handler_fixture.h"

namespace halvora::server {
namespace {

using nlohmann::json;

// A fixture that starts the server with one gdrive client built from the fake Google server's
// settings. The client fills both the Drive and the Google slots of the deps. The fake starts with
// an account email and a quota, so the connection test has values to report and the assertions
// below can compare them exactly.
class GoogleTest : public testing::HandlerTest {
 protected:
  // 15LL << 30 is 15 GiB of limit and 3LL << 30 is 3 GiB used. WholeSignInThroughTheRoutes expects
  // these same shifted values back in the quota object.
  void SetUp() override {
    HandlerTest::SetUp();
    fake_.SetEmail("someone@example.test");
    fake_.SetQuota(15LL << 30, 3LL << 30);
  }

  Server::Deps MakeDeps() override {
    Server::Deps d = HandlerTest::MakeDeps();
    // The client is made only once and kept in client_, so every later call hands out the same
    // object and tests can ask it IsAuthenticated. Tests that adjust settings_ (Now,
    // BuiltInClientID) do so before Start().
    if (!client_) client_ = gdrive::NewClient(cfg_.CredentialsPath(), cfg_.TokenPath(), settings_);
    d.gdriveClient = client_;
    d.googleClient = client_;
    return d;
  }

  // The path and query of an address on our listener.
  std::string Local(const std::string& url) {
    std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_TRUE(url.starts_with(prefix + "/")) << url;
    return url.substr(prefix.size());
  }

  // start, then the fake's consent screen: the callback the browser would
  // be sent to, as a local path.
  std::string ConsentCallback() {
    Answer start = Call("GET", "/api/oauth/start");
    EXPECT_EQ(start.status, 200) << start.body;
    // value() gives an empty string when auth_url is missing. The fake then receives "" instead of
    // the json lookup throwing, and the failed EXPECT above already reports why.
    std::string back = fake_.Consent(start.json.value("auth_url", ""));
    return Local(back);
  }

  std::string Mode() { return live_->Get()->ProviderMode; }

  bool Exists(const std::string& p) {
    struct stat st {};
    // stat succeeds for directories as well as files, so the auto-detect test can use this to
    // check the saved credentials path whatever it holds.
    return ::stat(p.c_str(), &st) == 0;
  }

  // The parent directories are made first. The text is written with mode 0600, and then both the
  // access time and the modification time are set to mtime seconds. Auto-detect orders files by
  // time, so the tests control that order directly.
  void WriteFile(const std::string& path, const std::string& text, time_t mtime) {
    ASSERT_TRUE(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  gdrive::testing::FakeGoogle fake_;
  // settings_ is initialised from fake_, which works because fake_ is declared above it and so is
  // constructed first.
  gdrive::GoogleSettings settings_ = fake_.Settings();
  std::shared_ptr<gdrive::Client> client_;
};

TEST_F(GoogleTest, WholeSignInThroughTheRoutes) {
  Start();
  // With nothing saved yet, every check is false and only the setup hint is given. The full body
  // is compared, so no extra keys may appear.
  Answer none = Call("GET", "/api/oauth/test");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json, json({{"credentials_ok", false},
                             {"auth_ok", false},
                             {"drive_api_ok", false},
                             {"folder_ok", false},
                             {"error", "No Google OAuth credentials found yet. Complete Steps 1–3 first."}}));

  Answer saved = Call("POST", "/api/oauth/credentials", fake_.ClientFile());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json, json({{"saved", true}}));
  // The connection test answers POST as well as GET. With only the client file saved, it stops at
  // the missing sign-in.
  Answer half = Call("POST", "/api/oauth/test");
  EXPECT_EQ(half.json["credentials_ok"], true);
  EXPECT_EQ(half.json["auth_ok"], false);
  EXPECT_EQ(half.json["error"], "Credentials are saved, but you haven't signed in with Google yet.");

  Answer start = Call("POST", "/api/oauth/start");
  ASSERT_EQ(start.status, 200) << start.body;
  std::string authURL = start.json["auth_url"];
  EXPECT_TRUE(authURL.starts_with(settings_.AuthURL + "?")) << authURL;
  // Google is told to come back to this listener, whatever Host the request named.
  std::string back = fake_.Consent(authURL);
  EXPECT_TRUE(back.starts_with(srv_->URL() + "api/oauth/callback?")) << back;

  Answer page = Call("GET", Local(back));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Google Account Authorized!"), std::string::npos);
  // The page carries this fragment for the dashboard's setup tab.
  EXPECT_NE(page.body.find("\"/?tab=setup\",800"), std::string::npos);
  // A completed callback switches the live mode and the saved config to gdrive. It also asks
  // tiering for one root reset and one sync.
  EXPECT_EQ(Mode(), "gdrive");
  EXPECT_EQ(SavedConfig()["provider_mode"], "gdrive");
  EXPECT_EQ(tiering_->rootResets.load(), 1);
  EXPECT_EQ(tiering_->syncs.load(), 1);

  Answer test = Call("GET", "/api/oauth/test");
  ASSERT_EQ(test.status, 200);
  EXPECT_EQ(test.json["credentials_ok"], true);
  EXPECT_EQ(test.json["auth_ok"], true);
  EXPECT_EQ(test.json["drive_api_ok"], true);
  EXPECT_EQ(test.json["folder_ok"], true);
  EXPECT_EQ(test.json["email"], "someone@example.test");
  EXPECT_EQ(test.json["quota"]["limit_bytes"], 15LL << 30);
  EXPECT_EQ(test.json["quota"]["used_bytes"], 3LL << 30);
  EXPECT_FALSE(test.json["root_folder_id"].get<std::string>().empty());
  EXPECT_FALSE(test.json.contains("error"));
  EXPECT_FALSE(test.json.contains("help_url"));
  // The counts rose from 1 to 2 across this call, so a successful connection test in gdrive mode
  // resets the root and syncs again.
  EXPECT_EQ(tiering_->rootResets.load(), 2);
  EXPECT_EQ(tiering_->syncs.load(), 2);

  Answer status = Call("GET", "/api/status");
  EXPECT_EQ(status.json["active_provider"], "gdrive");
  EXPECT_EQ(status.json["gdrive_email"], "someone@example.test");
}

TEST_F(GoogleTest, ForgedOrReplayedCallbacksChangeNothing) {
  Start();
  ASSERT_EQ(Call("POST", "/api/oauth/credentials", fake_.ClientFile()).status, 200);

  // The code is checked before the state, so a request without a code gets a 400 without any state
  // check.
  Answer noCode = Call("GET", "/api/oauth/callback?state=abc");
  EXPECT_EQ(noCode.status, 400);
  EXPECT_EQ(noCode.body, "Missing OAuth authorization code.");
  EXPECT_TRUE(noCode.type.starts_with("text/plain"));

  std::string callback = ConsentCallback();
  std::string code, state;
  {
    httplib::Params params;
    // httplib's query parser splits the genuine callback's query into code and state, so that
    // variants can be built with the real code.
    httplib::detail::parse_query_text(callback.substr(callback.find('?') + 1), params);
    code = params.find("code")->second;
    state = params.find("state")->second;
    ASSERT_FALSE(code.empty());
    ASSERT_FALSE(state.empty());
  }
  const std::string base = "/api/oauth/callback?code=" + code;
  std::string flipped = state;
  // The last character becomes 'B' if it was 'A', and 'A' otherwise, so it always differs. For
  // example, "xyzA" becomes "xyzB" and "xyzQ" becomes "xyzA".
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const std::string refused[] = {
      base + "&state=" + flipped,               // one character off
      base + "&state=" + state.substr(1),       // a prefix of another length
      base + "&state=",                         // empty
      base,                                     // none
  };
  // Each variant carries the genuine code but a wrong, empty or missing state. Each must fail as
  // plain-text 500 "OAuth failed: ".
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    Answer a = Call("GET", path);
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.body.starts_with("OAuth failed: ")) << a.body;
    EXPECT_TRUE(a.type.starts_with("text/plain"));
  }
  // No variant reached the token exchange. Mode, saved config, token file and tiering are all as
  // before the calls.
  EXPECT_EQ(fake_.ExchangeCount(), 0);
  EXPECT_EQ(Mode(), "simulated");
  EXPECT_TRUE(SavedConfig().is_null());
  EXPECT_FALSE(Exists(cfg_.TokenPath()));
  EXPECT_EQ(tiering_->rootResets.load() + tiering_->syncs.load(), 0);

  // The genuine callback still works once, and only once.
  ASSERT_EQ(Call("GET", callback).status, 200);
  EXPECT_EQ(Mode(), "gdrive");
  ASSERT_EQ(Call("POST", "/api/oauth/disconnect").status, 200);
  EXPECT_EQ(Mode(), "simulated");
  // The exchange count is taken after the successful sign-in, so the replay is measured alone. The
  // count staying equal shows the state was used up by its first callback.
  int exchanges = fake_.ExchangeCount();
  Answer replay = Call("GET", callback);
  EXPECT_EQ(replay.status, 500);
  EXPECT_EQ(fake_.ExchangeCount(), exchanges);
  EXPECT_EQ(Mode(), "simulated");
  EXPECT_FALSE(client_->IsAuthenticated());
}

TEST_F(GoogleTest, ExpiredSignInIsRefused) {
  // The clock lives in a shared atomic, so the copy of the lambda inside settings_ and the test
  // both see the same value. Adding 11 * 60 = 660 seconds moves every later read forward.
  auto now = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  settings_.Now = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); };
  Start();
  ASSERT_EQ(Call("POST", "/api/oauth/credentials", fake_.ClientFile()).status, 200);
  std::string callback = ConsentCallback();
  *now += 11 * 60;  // past the sign-in's ten minutes
  Answer late = Call("GET", callback);
  EXPECT_EQ(late.status, 500);
  // The late callback is refused before any code exchange, and nothing is saved.
  EXPECT_EQ(fake_.ExchangeCount(), 0);
  EXPECT_EQ(Mode(), "simulated");
  EXPECT_TRUE(SavedConfig().is_null());
}

TEST_F(GoogleTest, AutoDetectPicksTheNewestClientFile) {
  Start();
  // With no candidate in Downloads or Desktop the answer is 404, not 400.
  Answer none = Call("POST", "/api/oauth/auto-detect");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json["error"], "No Google client_secret_*.json or credentials.json found in Downloads or Desktop");

  const std::string file = fake_.ClientFile();
  // The times are 1000, 2000, 1500 and 3000. Desktop/credentials.json at 3000 is the newest and is
  // picked.
  WriteFile(home_ + "/Downloads/client_secret_b.json", file, 1000);
  WriteFile(home_ + "/Downloads/client_secret_a.json", file, 2000);
  WriteFile(home_ + "/Downloads/credentials.json", file, 1500);
  WriteFile(home_ + "/Desktop/credentials.json", file, 3000);
  ASSERT_TRUE(base::MakeDirs(home_ + "/Desktop/client_secret_dir.json", 0755));  // a folder is no file
  Answer a = Call("POST", "/api/oauth/auto-detect");
  ASSERT_EQ(a.status, 200) << a.body;
  // Only the base name is reported, not the folder.
  EXPECT_EQ(a.json["file"], "credentials.json");
  EXPECT_TRUE(a.json["auth_url"].get<std::string>().starts_with(settings_.AuthURL + "?"));
  // The picked file is saved as the credentials and an auth_url is returned at once.
  EXPECT_TRUE(Exists(cfg_.CredentialsPath()));
  // The address works: the consent screen sends the browser back here.
  EXPECT_TRUE(fake_.Consent(a.json["auth_url"]).starts_with(srv_->URL() + "api/oauth/callback?"));

  // Equal times: the first in search order wins (Downloads' client_secret_ files, by name).
  WriteFile(home_ + "/Desktop/credentials.json", file, 2000);
  // Downloads' client_secret_b.json is at 1000 and Downloads/credentials.json at 1500. Only
  // client_secret_a.json and Desktop/credentials.json share 2000, and a comes first.
  Answer tie = Call("POST", "/api/oauth/auto-detect");
  EXPECT_EQ(tie.json["file"], "client_secret_a.json");

  // The newest file is refused as it is, whatever older good ones exist.
  WriteFile(home_ + "/Desktop/client_secret_new.json", R"({"installed": {}})", 5000);
  // Desktop/client_secret_new.json at 5000 is newest. Its parse error is returned with its name,
  // and no older valid file is tried.
  Answer bad = Call("POST", "/api/oauth/auto-detect");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.json["error"].get<std::string>().starts_with(
      "Found client_secret_new.json but it wasn't valid Google OAuth JSON: "))
      << bad.json["error"];
}

TEST_F(GoogleTest, ClientFilesThatSendTheUserElsewhereAreRefused) {
  Start();
  json file = json::parse(fake_.ClientFile());
  // A client file whose auth_uri is not the configured sign-in page is refused on upload, and
  // nothing is written.
  file["installed"]["auth_uri"] = "https://accounts.example.evil/o/oauth2/auth";
  Answer upload = Call("POST", "/api/oauth/credentials", file.dump());
  EXPECT_EQ(upload.status, 400);
  EXPECT_FALSE(Exists(cfg_.CredentialsPath()));

  file = json::parse(fake_.ClientFile());
  file["installed"]["token_uri"] = "https://collector.example.evil/token";
  WriteFile(home_ + "/Downloads/client_secret_x.json", file.dump(), 1000);
  // The same address check applies to auto-detect, here with a foreign token_uri.
  Answer detect = Call("POST", "/api/oauth/auto-detect");
  EXPECT_EQ(detect.status, 400);
  EXPECT_FALSE(Exists(cfg_.CredentialsPath()));

  // A body past 1 MiB is refused before it is read.
  std::string big = fake_.ClientFile();
  // 1 << 20 is 1048576 spaces, inserted before the file's last character. The body's size alone is
  // over the limit.
  big.insert(big.size() - 1, std::string((1 << 20), ' '));
  Answer cut = Call("POST", "/api/oauth/credentials", big);
  EXPECT_EQ(cut.status, 413);
  EXPECT_FALSE(Exists(cfg_.CredentialsPath()));
}

TEST_F(GoogleTest, QuickConnectSavesTheIdAndSecret) {
  Start();
  // An unparsable body and a client_id that is not a string both give "invalid json".
  EXPECT_EQ(Call("POST", "/api/oauth/quick-connect", "{").json["error"], "invalid json");
  EXPECT_EQ(Call("POST", "/api/oauth/quick-connect", R"({"client_id": 7})").json["error"], "invalid json");
  // A blank client_id (a single space) is refused as missing, with status 400.
  Answer empty = Call("POST", "/api/oauth/quick-connect", R"({"client_id": " ", "client_secret": "x"})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json["error"], "both Client ID and Client Secret are required");

  json body = {{"client_id", fake_.clientID}, {"client_secret", fake_.clientSecret}};
  Answer a = Call("POST", "/api/oauth/quick-connect", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  std::string back = fake_.Consent(a.json["auth_url"]);
  ASSERT_EQ(Call("GET", Local(back)).status, 200);
  // Quick-connect leads to the same consent and callback as an uploaded client file.
  EXPECT_TRUE(client_->IsAuthenticated());
}

TEST_F(GoogleTest, ConnectionTestReportsADisabledDriveAPIWithItsHelpPage) {
  Start();
  ASSERT_EQ(Call("POST", "/api/oauth/credentials", fake_.ClientFile()).status, 200);
  ASSERT_EQ(Call("GET", ConsentCallback()).status, 200);
  // The mode is first switched to simulated so the end of this test can show that a failed
  // connection test does not switch it back.
  ASSERT_EQ(Call("POST", "/api/provider", R"({"mode": "simulated"})").status, 200);
  fake_.SetAboutFails(403);
  Answer a = Call("POST", "/api/oauth/test");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["auth_ok"], true);
  EXPECT_EQ(a.json["drive_api_ok"], false);
  EXPECT_EQ(a.json["folder_ok"], false);
  EXPECT_FALSE(a.json["error"].get<std::string>().empty());
  // The Drive failure carries a help link, and it is the configured Drive API page.
  EXPECT_EQ(a.json["help_url"], settings_.ConsoleDriveAPIPage);
  // A failed test leaves the provider alone.
  EXPECT_EQ(Mode(), "simulated");
}

TEST_F(GoogleTest, DisconnectSignsOutAndFallsBackToTheSimulatedCloud) {
  Start();
  ASSERT_EQ(Call("POST", "/api/oauth/credentials", fake_.ClientFile()).status, 200);
  ASSERT_EQ(Call("GET", ConsentCallback()).status, 200);
  ASSERT_TRUE(Exists(cfg_.TokenPath()));

  Answer a = Call("POST", "/api/oauth/disconnect");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json, json({{"disconnected", true}}));
  EXPECT_EQ(Mode(), "simulated");
  EXPECT_EQ(SavedConfig()["provider_mode"], "simulated");
  EXPECT_FALSE(Exists(cfg_.TokenPath()));
  // The token file is gone but the client file is kept. The connection test then reports
  // credentials_ok with auth_ok false.
  EXPECT_TRUE(Exists(cfg_.CredentialsPath()));  // the client stays for the next sign-in
  Answer test = Call("GET", "/api/oauth/test");
  EXPECT_EQ(test.json["credentials_ok"], true);
  EXPECT_EQ(test.json["auth_ok"], false);
  EXPECT_EQ(Call("GET", "/api/status").json["active_provider"], "simulated");
}

TEST_F(GoogleTest, ProviderSwitchesBackAndForth) {
  Start();
  // A body that is not JSON gives "invalid json". A mode outside the two names gives 400.
  EXPECT_EQ(Call("POST", "/api/provider", "nope").json["error"], "invalid json");
  Answer odd = Call("POST", "/api/provider", R"({"mode": "dropbox"})");
  EXPECT_EQ(odd.status, 400);
  EXPECT_EQ(odd.json["error"], "mode must be 'gdrive' or 'simulated'");

  // Not signed in: the mode is saved and Google is the cloud in use, so
  // uploads wait for the sign-in instead of going to the sandbox.
  Answer on = Call("POST", "/api/provider", R"({"mode": "gdrive"})");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(on.json, json({{"provider_mode", "gdrive"}}));
  EXPECT_EQ(SavedConfig()["provider_mode"], "gdrive");
  EXPECT_EQ(Call("GET", "/api/status").json["active_provider"], "gdrive");

  ASSERT_EQ(Call("POST", "/api/oauth/credentials", fake_.ClientFile()).status, 200);
  ASSERT_EQ(Call("GET", ConsentCallback()).status, 200);
  EXPECT_EQ(Call("GET", "/api/status").json["active_provider"], "gdrive");
  int resets = tiering_->rootResets.load();
  // Each switch is saved to the config and stored under kProviderChosenKey, and /api/status
  // follows it.
  for (const char* mode : {"simulated", "gdrive", "simulated"}) {
    SCOPED_TRACE(mode);
    Answer a = Call("POST", "/api/provider", json({{"mode", mode}}).dump());
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(SavedConfig()["provider_mode"], mode);
    EXPECT_EQ(KV(config::kProviderChosenKey), mode) << "the pick outlives the start-up rule";
    EXPECT_EQ(Call("GET", "/api/status").json["active_provider"], mode);
  }
  // Three switches while signed in give exactly three root resets.
  EXPECT_EQ(tiering_->rootResets.load(), resets + 3);
}

// Removals and moves queued for Google's copies hold the account until
// they are done, unless the user forces the disconnect; forced, they stay
// queued for the next sign-in. Work for the sandbox, or with no copy to
// touch, holds nothing.
TEST_F(GoogleTest, DisconnectWaitsForChangesGoogleHasNotHad) {
  Start();
  ASSERT_EQ(Call("POST", "/api/oauth/credentials", fake_.ClientFile()).status, 200);
  ASSERT_EQ(Call("GET", ConsentCallback()).status, 200);
  // ASSERT_TRUE inside the lambda only returns from the lambda. The enclosing test keeps running
  // after a failed enqueue, though gtest still marks it failed.
  auto queue = [&](const char* type, const char* id, const char* path) {
    db::CloudOp op;
    op.OpType = type;
    op.GDriveID = id;
    op.SrcPath = path;
    ASSERT_TRUE(store_->EnqueueCloudOp(op));
  };
  // Only the last op counts as held: the first targets a sandbox copy, and the MKDIR has no Google
  // id.
  queue("DELETE", "sim-file-7", "/in-sandbox.txt");
  queue("MKDIR", "", "/new");
  queue("DELETE", "google-id-1", "/a.txt");

  Answer one = Call("POST", "/api/oauth/disconnect");
  EXPECT_EQ(one.status, 409);
  EXPECT_EQ(one.json, json({{"error", "1 change is still waiting to reach Google Drive; sync or wait before disconnecting"},
                            {"pending_ops", 1}}));
  // A MOVE with a Google id also holds, which raises the count to 2.
  queue("MOVE", "google-id-2", "/b.txt");
  struct Refused {
    const char* body;
    int status;
    std::string error;
  };
  // An empty body and "force": false both refuse with 409 and the count. Unparsable JSON and a
  // non-boolean force give 400 instead.
  for (const Refused& r : {Refused{"", 409, "2 changes are still waiting to reach Google Drive; sync or wait before disconnecting"},
                           Refused{R"({"force": false})", 409, "2 changes are still waiting to reach Google Drive; sync or wait before disconnecting"},
                           Refused{"nope", 400, "invalid json"},
                           Refused{R"({"force": "yes"})", 400, "invalid json"}}) {
    SCOPED_TRACE(r.body);
    Answer a = Call("POST", "/api/oauth/disconnect", r.body);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.json["error"], r.error);
  }
  EXPECT_EQ(Mode(), "gdrive");
  EXPECT_TRUE(Exists(cfg_.TokenPath())) << "refused, the account stays signed in";

  // Forcing succeeds, reports the count, and names the signed-in account in the message.
  Answer forced = Call("POST", "/api/oauth/disconnect", R"({"force": true})");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(forced.json, json({{"disconnected", true},
                               {"pending_ops", 2},
                               {"message", "2 changes are still waiting to reach Google Drive. They are kept and go "
                                           "through when you connect someone@example.test again."}}));
  EXPECT_EQ(Mode(), "simulated");
  EXPECT_FALSE(Exists(cfg_.TokenPath()));
  auto left = store_->ListPendingCloudOps(100);
  ASSERT_TRUE(left);
  // All four queued ops remain, the sandbox ones included.
  EXPECT_EQ(left->size(), 4u) << "forcing drops nothing";
  // The account the kept work belongs to is recorded under kGooglePendingAccountKey.
  EXPECT_EQ(KV(gdrive::kGooglePendingAccountKey), "someone@example.test");
}

// Work a forced disconnect kept is the account's it was kept for: that
// account signing in again releases it; another account gives it up with
// a report naming both (its ids would find nothing there and pass as done).
TEST_F(GoogleTest, KeptGoogleWorkWaitsForItsOwnAccount) {
  Start();
  ASSERT_EQ(Call("POST", "/api/oauth/credentials", fake_.ClientFile()).status, 200);
  ASSERT_EQ(Call("GET", ConsentCallback()).status, 200);
  // Two of these three deletes target Google ids and one targets a sandbox id.
  for (const char* id : {"sim-file-1", "google-id-1", "google-id-2"}) {
    db::CloudOp op;
    op.OpType = "DELETE";
    op.GDriveID = id;
    op.SrcPath = std::string("/") + id;
    ASSERT_TRUE(store_->EnqueueCloudOp(op));
  }
  // The lambda counts 0 when the listing fails, so a failed query shows up as a count mismatch.
  auto queued = [&] {
    auto ops = store_->ListPendingCloudOps(100);
    return ops ? ops->size() : size_t{0};
  };
  const char* force = R"({"force": true})";

  ASSERT_EQ(Call("POST", "/api/oauth/disconnect", force).status, 200);
  EXPECT_EQ(KV(gdrive::kGooglePendingAccountKey), "someone@example.test");
  // The same email signing in again clears the key and keeps all three ops.
  ASSERT_EQ(Call("GET", ConsentCallback()).status, 200);
  EXPECT_EQ(KV(gdrive::kGooglePendingAccountKey), "") << "the same account releases its work";
  EXPECT_EQ(queued(), 3u);

  ASSERT_EQ(Call("POST", "/api/oauth/disconnect", force).status, 200);
  fake_.SetEmail("other@example.test");
  // A different email signing in clears the key and drops the two Google ops. Only the sandbox op
  // remains, and the activity log names both accounts.
  ASSERT_EQ(Call("GET", ConsentCallback()).status, 200);
  EXPECT_EQ(KV(gdrive::kGooglePendingAccountKey), "");
  auto left = store_->ListPendingCloudOps(100);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u) << "only the sandbox's work is left";
  EXPECT_EQ(left->front().GDriveID, "sim-file-1");
  auto rows = store_->ListRecentActivity(10);
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->front().Message,
            "2 changes kept for Google Drive of someone@example.test were not made: other@example.test is signed in "
            "now, and only someone@example.test can make them. Those files stay as they were in "
            "someone@example.test's Drive.");
}

TEST_F(GoogleTest, BuiltInClientIsRefusedWhileOwnProjectHoldsCloudFiles) {
  settings_.BuiltInClientID = "builtin-id";
  settings_.BuiltInClientSecret = "builtin-secret";
  Start();
  ASSERT_EQ(Call("POST", "/api/oauth/credentials", fake_.ClientFile()).status, 200);
  ASSERT_EQ(Call("POST", "/api/provider", R"({"mode": "gdrive"})").status, 200);
  // Three nodes under the root get Google ids, which the refusal below reports as "3 items".
  for (int i = 0; i < 3; ++i) {
    db::Node n;
    n.ParentID = db::RootInode;
    n.Name = "f" + std::to_string(i);
    n.Path = "/" + n.Name;
    auto made = store_->CreateNode(n);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(store_->SetGDriveID(made->Inode, "cloud-" + n.Name));
  }
  Answer refused = Call("POST", "/api/oauth/use-builtin");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json["error"],
            "Your drive has 3 items stored through your own Google project. Keep using it: Halvora’s sign-in can’t "
            "reach files another project uploaded.");
  // The refused switch leaves the project's client file in place.
  EXPECT_TRUE(Exists(cfg_.CredentialsPath()));

  ASSERT_EQ(Call("POST", "/api/provider", R"({"mode": "simulated"})").status, 200);
  int resets = tiering_->rootResets.load();
  // With the mode now simulated, the same three nodes no longer block. The client file is removed,
  // the mode stays, and the root is reset once.
  Answer ok = Call("POST", "/api/oauth/use-builtin");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json, json({{"ok", true}}));
  EXPECT_FALSE(Exists(cfg_.CredentialsPath()));
  EXPECT_EQ(Mode(), "simulated");
  EXPECT_EQ(tiering_->rootResets.load(), resets + 1);
}

TEST_F(GoogleTest, BuiltInClientMissingFromTheBuild) {
  Start();
  // Without a BuiltInClientID in settings, use-builtin gives 400.
  Answer a = Call("POST", "/api/oauth/use-builtin");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["error"], "this build has no built-in Google sign-in");
}

TEST(GoogleLinks, HelpURLComesOnlyFromTheConfiguredConsole) {
  gdrive::GoogleSettings g;  // Google's real addresses
  const std::string enable = g.ConsoleDriveAPIPage;
  struct Case {
    const char* error;
    std::string want;
  };
  // Traces with the default settings: a trailing "." is cut from the first URL, and words that
  // begin with "(" or a quote are never on the base. In `library"),` the characters ",", ")" and
  // the quote are cut. In the look-alike host the base is followed by "." and not a separator, so
  // the text falls back to the enable page because it mentions "drive". "403" or "DRIVE" give the
  // enable page, and the remaining texts give "".
  const Case cases[] = {
      {"Access Not Configured. Enable it by visiting "
       "https://console.cloud.google.com/apis/api/drive.googleapis.com/overview?project=12. then retry.",
       "https://console.cloud.google.com/apis/api/drive.googleapis.com/overview?project=12"},
      // Only a word that begins with the address counts.
      {"see (https://console.cloud.google.com/x) or \"https://console.cloud.google.com/y\";", ""},
      {"visit https://console.cloud.google.com/apis/library\"), now", "https://console.cloud.google.com/apis/library"},
      {"visit https://console.cloud.google.com.evil.example/phish for help with drive",
       enable},  // a look-alike host is not the console
      {"visit http://console.cloud.google.com/apis for help", ""},
      {"googleapi: Error 403: insufficient permissions", enable},
      {"Google DRIVE quota exceeded", enable},
      {"context deadline exceeded", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(ExtractHelpURL(c.error, g), c.want);
  }
}

TEST(GoogleLinks, ConsentAddressMustBeTheConfiguredSignInPage) {
  gdrive::GoogleSettings g;
  // A consent address needs a query after the configured AuthURL. The bare page, a longer host and
  // another host are all refused.
  EXPECT_TRUE(IsGoogleConsentURL(g.AuthURL + "?client_id=1&state=x", g));
  EXPECT_FALSE(IsGoogleConsentURL(g.AuthURL, g));
  EXPECT_FALSE(IsGoogleConsentURL(g.AuthURL + ".evil.example/?a=1", g));
  EXPECT_FALSE(IsGoogleConsentURL("https://accounts.example.evil/o/oauth2/auth?client_id=1", g));
}

}  // namespace
}  // namespace halvora::server
