// The Google sign-in through the running daemon, with every Google address
// pointed at the fake Google server from the environment: consent, callback
// and connection test; refused callbacks; the sign-in outliving a restart
// until disconnect; the drive's files reaching Google and staying in the
// drive while the provider is switched back and forth; one folder at Google
// for each drive folder, and a file sent into a folder trashed at Google
// kept in the drive; a file Google has no room for waiting until it has.

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gdrive/testing/fake_google.h"
#include "fake_google_env.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class GoogleDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.SetEmail("someone@example.test");
    fake_.SetQuota(15LL << 30, 3LL << 30);
  }

  // The daemon's environment: every Google address on the fake.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> more = {}) {
    more.merge(FakeGoogleEnv(fake_, /*with_client=*/false));
    more["HV_AUTOMOUNT_PERIOD_MS"] = "200";
    return more;
  }

  // The path and query of an address on the daemon's listener.
  std::string Local(const std::string& url) {
    std::string prefix = "http://" + d_.Addr();
    EXPECT_TRUE(url.starts_with(prefix + "/api/oauth/callback?")) << url;
    return url.starts_with(prefix) ? url.substr(prefix.size()) : url;
  }

  // The callback address the fake's consent screen sends the browser to.
  std::string Consent(const Reply& start) {
    EXPECT_EQ(start.status, 200) << start.body;
    std::string url = start.json.is_object() ? start.json.value("auth_url", "") : "";
    EXPECT_TRUE(url.starts_with(fake_.Settings().AuthURL + "?")) << url;
    return Local(fake_.Consent(url));
  }

  void ExpectSimulated(const char* why) {
    json s = d_.Status();
    EXPECT_EQ(s["provider_mode"], "simulated") << why;
    EXPECT_EQ(s["active_provider"], "simulated") << why;
    EXPECT_EQ(s["gdrive_connected"], false) << why;
    EXPECT_EQ(s["gdrive_email"], "") << why;
  }
  void ExpectOnGoogle(const char* why) {
    json s = d_.Status();
    EXPECT_EQ(s["provider_mode"], "gdrive") << why;
    EXPECT_EQ(s["active_provider"], "gdrive") << why;
    EXPECT_EQ(s["gdrive_connected"], true) << why;
    EXPECT_EQ(s["gdrive_email"], "someone@example.test") << why;
  }

  // The fake's file of that name, by walking the ids it hands out.
  std::optional<gdrive::testing::FakeFile> FakeFileNamed(const std::string& name) {
    for (int i = 1; i < 400; ++i) {
      for (const char* prefix : {"file-", "folder-"}) {
        auto f = fake_.File(prefix + std::to_string(i));
        if (f && f->name == name && !f->trashed) return f;
      }
    }
    return std::nullopt;
  }

  int FoldersNamed(const std::string& name) {
    int n = 0;
    for (int i = 1; i < 400; ++i) {
      auto f = fake_.File("folder-" + std::to_string(i));
      n += f && f->name == name && !f->trashed;
    }
    return n;
  }

  // Puts a file into the drive through the dashboard; its inode.
  int64_t Upload(const std::string& name, const std::string& content, const std::string& folder = "/") {
    httplib::Client c("127.0.0.1", d_.port_);
    c.set_read_timeout(40);
    auto r = c.Post("/api/files/upload", httplib::MultipartFormDataItems{{"parent_path", folder, "", ""},
                                                                          {"files", content, name, ""}});
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    if (!r || r->status != 201) return 0;
    return json::parse(r->body)["uploaded"][0].value("inode", int64_t{0});
  }

  // The drive's record of the file at folder/name, or null.
  json Node(const std::string& folder, const std::string& name) {
    std::string query;
    for (char ch : folder) query += ch == '/' ? std::string("%2F") : std::string(1, ch);
    json listing = d_.Call("GET", "/api/files?path=" + query).json;
    if (!listing.is_object()) return nullptr;
    for (const auto& n : listing["nodes"])
      if (n["name"] == name) return n;
    return nullptr;
  }

  Reply Download(int64_t inode) { return d_.Call("GET", "/api/files/download?inode=" + std::to_string(inode)); }

  // The plain files the simulated cloud holds, its trash included.
  int SandboxFiles() {
    int n = 0;
    for (const std::string& dir : {d_.cache_ + "/simulated-cloud", d_.cache_ + "/simulated-cloud/.trash"}) {
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) n += e->d_type == DT_REG;
      ::closedir(d);
    }
    return n;
  }

  // The folders of that name Google holds outside its trash.
  std::vector<gdrive::testing::FakeFile> LiveFolders(const std::string& name) {
    std::vector<gdrive::testing::FakeFile> out;
    for (auto& f : fake_.Files())
      if (f.name == name && f.mimeType == "application/vnd.google-apps.folder" && !f.trashed) out.push_back(f);
    return out;
  }

  // Signs the daemon in to the fake (it must be signed out).
  ::testing::AssertionResult SignIn() {
    Reply page = d_.Call("GET", Consent(d_.Call("POST", "/api/oauth/start")));
    if (page.status != 200) return ::testing::AssertionFailure() << page.body << "\n" << d_.Log();
    return ::testing::AssertionSuccess();
  }

  Reply Sync() { return d_.Call("POST", "/api/actions/sync"); }

  // The daemon with the fake's client, unmounted, files kept local, signed in.
  ::testing::AssertionResult StartSignedIn() {
    if (auto s = d_.Start(Env({{"HALVORA_GOOGLE_CLIENT_ID", fake_.clientID},
                               {"HALVORA_GOOGLE_CLIENT_SECRET", fake_.clientSecret}}),
                          false);
        !s)
      return s;
    if (auto s = d_.KeepFilesLocal(); !s) return s;
    if (auto s = SignIn(); !s) return s;
    if (d_.Status()["active_provider"] != "gdrive") return ::testing::AssertionFailure() << d_.Status().dump();
    return ::testing::AssertionSuccess();
  }

  bool Activity(const std::string& message) {
    for (const auto& a : d_.Call("GET", "/api/activity").json)
      if (a.value("message", "") == message) return true;
    return false;
  }

  gdrive::testing::FakeGoogle fake_;
  RunningDaemon d_{"hv-google-"};
};

TEST_F(GoogleDaemon, SignInThroughTheDaemonLastsUntilDisconnect) {
  ASSERT_TRUE(d_.Start(Env()));
  Reply none = d_.Call("GET", "/api/oauth/test");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json["credentials_ok"], false);
  ExpectSimulated("fresh");

  // The client file is found in the daemon's own home.
  ASSERT_TRUE(base::MakeDirs(d_.home_ + "/Downloads", 0755));
  {
    std::ofstream f(d_.home_ + "/Downloads/client_secret_42.json");
    f << fake_.ClientFile();
  }
  Reply found = d_.Call("POST", "/api/oauth/auto-detect");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json["file"], "client_secret_42.json");
  json s = d_.Status();
  EXPECT_EQ(s["gdrive_has_creds"], true);
  EXPECT_EQ(s["gdrive_custom"], true);

  // Two consent addresses handed out: only the later one can complete.
  std::string superseded = Consent(found);
  std::string callback = Consent(d_.Call("GET", "/api/oauth/start"));
  ASSERT_NE(superseded, callback);
  std::string forged = callback;
  size_t st = forged.find("state=") + 6;
  ASSERT_LT(st, forged.size());
  forged[st] = forged[st] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {superseded, forged}) {
    SCOPED_TRACE(bad);
    Reply r = d_.Call("GET", bad);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("OAuth failed: ")) << r.body;
    EXPECT_TRUE(r.type.starts_with("text/plain")) << r.type;
  }
  EXPECT_EQ(fake_.ExchangeCount(), 0) << "no refused code reached Google";
  ExpectSimulated("after refused callbacks");
  EXPECT_EQ(d_.Call("GET", "/api/settings").json["provider_mode"], "simulated");

  Reply page = d_.Call("GET", callback);
  ASSERT_EQ(page.status, 200) << page.body << "\n" << d_.Log();
  EXPECT_NE(page.body.find("Google Account Authorized!"), std::string::npos);
  EXPECT_NE(page.body.find("/?tab=setup"), std::string::npos);
  EXPECT_EQ(fake_.ExchangeCount(), 1);
  ExpectOnGoogle("signed in");

  Reply test = d_.Call("POST", "/api/oauth/test");
  ASSERT_EQ(test.status, 200);
  EXPECT_EQ(test.json["credentials_ok"], true) << test.body;
  EXPECT_EQ(test.json["auth_ok"], true) << test.body;
  EXPECT_EQ(test.json["drive_api_ok"], true) << test.body;
  EXPECT_EQ(test.json["folder_ok"], true) << test.body;
  EXPECT_EQ(test.json["email"], "someone@example.test");
  EXPECT_EQ(test.json["quota"]["limit_bytes"], 15LL << 30);
  EXPECT_EQ(test.json["quota"]["used_bytes"], 3LL << 30);
  EXPECT_FALSE(test.json.contains("error")) << test.body;
  std::string rootID = test.json.value("root_folder_id", "");
  auto root = fake_.File(rootID);
  ASSERT_TRUE(root) << "the drive's folder exists at Google: " << test.body;
  EXPECT_EQ(root->name, d_.Status()["config"]["gdrive_root_folder"]);
  // The test and the sync the callback started both look for the drive's
  // folder at once; Google must end up with one, not two.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(FoldersNamed(root->name), 1);

  // The status reports Google's quota, not the simulated cloud's.
  EXPECT_EQ(d_.Status()["quota"]["limit_bytes"], 15LL << 30);

  // Used once, the callback is spent.
  EXPECT_EQ(d_.Call("GET", callback).status, 500);
  EXPECT_EQ(fake_.ExchangeCount(), 1);

  // A restart signs in again from the saved token.
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
  ASSERT_TRUE(d_.Start(Env()));
  ExpectOnGoogle("after a restart");

  Reply off = d_.Call("POST", "/api/oauth/disconnect");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json, json({{"disconnected", true}}));
  ExpectSimulated("disconnected");
  EXPECT_EQ(d_.Call("GET", "/api/oauth/test").json["auth_ok"], false);

  // And disconnect lasts too: nothing signs the next start back in.
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
  ASSERT_TRUE(d_.Start(Env()));
  ExpectSimulated("disconnected, after a restart");
  EXPECT_EQ(d_.Status()["gdrive_has_creds"], true) << "the client file stays for the next sign-in";
}

TEST_F(GoogleDaemon, DriveFilesReachGoogleAndStayListedAcrossProviderSwitches) {
  if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  ASSERT_TRUE(d_.Start(Env({{"HALVORA_GOOGLE_CLIENT_ID", fake_.clientID},
                            {"HALVORA_GOOGLE_CLIENT_SECRET", fake_.clientSecret}})));
  ASSERT_TRUE(d_.KeepFilesLocal());
  json s = d_.Status();
  EXPECT_EQ(s["gdrive_has_creds"], true) << "the client from the environment counts";
  EXPECT_EQ(s["gdrive_custom"], false);

  // What the drive's folder at Google already holds shows up in the drive
  // once signed in, without waiting for the periodic change poll.
  const std::string folder = fake_.AddFolder(s["config"]["gdrive_root_folder"]);
  fake_.AddFile("from-google.txt", folder, "made elsewhere\n");

  ASSERT_EQ(d_.Call("GET", Consent(d_.Call("POST", "/api/oauth/start"))).status, 200) << d_.Log();
  ExpectOnGoogle("signed in with the environment's client");
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  EXPECT_TRUE(Eventually([&] { return ReadWhole(d_.mount_ + "/from-google.txt") == "made elsewhere\n"; }, 10s))
      << d_.Log();

  const std::string text = "bytes for the cloud\n";
  {
    std::ofstream f(d_.mount_ + "/to-google.txt");
    f << text;
    ASSERT_TRUE(f.good());
  }
  std::optional<gdrive::testing::FakeFile> up;
  EXPECT_TRUE(Eventually([&] {
    up = FakeFileNamed("to-google.txt");
    return up && up->content == text;
  })) << d_.Log();
  if (up) {
    ASSERT_EQ(up->parents.size(), 1u);
    auto parent = fake_.File(up->parents[0]);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->name, d_.Status()["config"]["gdrive_root_folder"]) << "uploaded into the drive's folder";
  }

  auto listed = [&] { return ReadWhole(d_.mount_ + "/to-google.txt") == text; };
  for (const char* mode : {"simulated", "gdrive", "simulated", "gdrive"}) {
    SCOPED_TRACE(mode);
    Reply r = d_.Call("POST", "/api/provider", json({{"mode", mode}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(d_.Status()["active_provider"], mode);
    EXPECT_TRUE(listed()) << d_.Log();
    EXPECT_EQ(ReadWhole(d_.mount_ + "/from-google.txt"), "made elsewhere\n");
  }
  // Once the copies have settled after the last switch, Google holds one.
  auto copies = [&] {
    int n = 0;
    for (const auto& f : fake_.Files()) n += f.name == "to-google.txt" && !f.trashed;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return copies() == 1; }, 40s)) << copies();
  EXPECT_TRUE(listed());
}

TEST_F(GoogleDaemon, ShareLinksComeFromGoogleForDrivePathsAndMountPaths) {
  ASSERT_TRUE(d_.Start(Env({{"HALVORA_GOOGLE_CLIENT_ID", fake_.clientID},
                            {"HALVORA_GOOGLE_CLIENT_SECRET", fake_.clientSecret}}),
                       false));
  ASSERT_TRUE(d_.KeepFilesLocal());
  ASSERT_EQ(d_.Call("GET", Consent(d_.Call("POST", "/api/oauth/start"))).status, 200) << d_.Log();
  ExpectOnGoogle("signed in");
  const std::string mount = d_.Status()["config"]["mount_path"];

  httplib::Client c("127.0.0.1", d_.port_);
  c.set_read_timeout(40);
  auto up = c.Post("/api/files/upload", httplib::MultipartFormDataItems{{"files", "shared bytes\n", "a.txt", ""}});
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 201) << up->body;
  Reply sync = d_.Call("POST", "/api/actions/sync");
  ASSERT_EQ(sync.status, 200) << sync.body << d_.Log();
  auto file = FakeFileNamed("a.txt");
  ASSERT_TRUE(file) << d_.Log();

  auto share = [&](const std::string& path, bool anyone) {
    return d_.Call("POST", "/api/share", json({{"path", path}, {"anyone", anyone}}).dump());
  };
  auto shareActivity = [&] {
    int n = 0;
    for (const auto& a : d_.Call("GET", "/api/activity").json) n += a["event_type"] == "share";
    return n;
  };
  Reply root = share(mount, false);
  ASSERT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(root.json["link"], share("/", false).json["link"]);
  const std::string link = fake_.BaseURL() + "/web/file/d/" + file->id + "/view";
  for (const std::string& path : {mount + "/a.txt", "/System/Volumes/Data" + mount + "/a.txt", std::string("/a.txt")}) {
    Reply r = share(path, false);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.json, json({{"link", link}, {"name", "a.txt"}, {"anyone", false}})) << path;
  }
  EXPECT_EQ(shareActivity(), 0);
  EXPECT_TRUE(fake_.File(file->id)->permissions.empty());

  Reply open = share(mount + "/a.txt", true);
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(open.json["anyone"], true);
  auto perms = fake_.File(file->id)->permissions;
  EXPECT_NE(std::find(perms.begin(), perms.end(), "anyone:reader"), perms.end());
  EXPECT_EQ(shareActivity(), 1);

  // A file of this machine outside the drive has no link.
  Reply home = share(d_.home_ + "/notes.txt", true);
  EXPECT_EQ(home.status, 400);
  EXPECT_EQ(home.json["error"], "only files in your Halvora drive have cloud links");

  // Google's refusal reaches the user with its own text; nothing is logged.
  fake_.AddFault({.method = "POST", .pathPrefix = "/drive/v3/files/" + file->id + "/permissions", .status = 403});
  Reply refused = share("/a.txt", true);
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_TRUE(refused.json.value("error", "").starts_with("couldn\u2019t turn on link sharing")) << refused.body;
  EXPECT_EQ(shareActivity(), 1);
}

// A sign-in that Google withdraws (the refresh token revoked) leaves the
// daemon on Google, asking for a new sign-in: new files wait on this
// machine, none goes to the sandbox, now or after a restart, and all of
// them upload once the user connects again.
TEST_F(GoogleDaemon, RefusedSignInWaitsOnGoogleUntilTheUserConnectsAgain) {
  ASSERT_TRUE(d_.Start(Env(), false));
  Reply quick = d_.Call("POST", "/api/oauth/quick-connect",
                        json({{"client_id", fake_.clientID}, {"client_secret", fake_.clientSecret}}).dump());
  ASSERT_EQ(d_.Call("GET", Consent(quick)).status, 200) << d_.Log();
  ExpectOnGoogle("signed in through quick connect");
  EXPECT_EQ(d_.Status()["gdrive_needs_reconnect"], false);

  fake_.RevokeRefreshTokens();
  fake_.ExpireAccessTokens();
  Reply test = d_.Call("POST", "/api/oauth/test");
  ASSERT_EQ(test.status, 200);
  EXPECT_EQ(test.json["credentials_ok"], true) << test.body;
  EXPECT_EQ(test.json["drive_api_ok"], false) << test.body;
  EXPECT_FALSE(test.json.value("error", "").empty()) << test.body;

  auto expectWaiting = [&](const char* why) {
    json s = d_.Status();
    EXPECT_EQ(s["gdrive_connected"], false) << why << s.dump();
    EXPECT_EQ(s["gdrive_needs_reconnect"], true) << why << s.dump();
    EXPECT_EQ(s["provider_mode"], "gdrive") << why << s.dump();
    EXPECT_EQ(s["active_provider"], "gdrive") << why << s.dump();
  };
  expectWaiting("refused");

  const int64_t a = Upload("after-revoke.txt", "written while signed out\n");
  ASSERT_NE(a, 0);
  Reply sync = d_.Call("POST", "/api/actions/sync");
  EXPECT_NE(sync.status, 200) << "nothing can be synced: " << sync.body;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Node("/", "after-revoke.txt").value("state", ""), "DIRTY");
  EXPECT_EQ(SandboxFiles(), 0) << "nothing is written to the sandbox while the choice is Google";
  expectWaiting("after a sync");

  // The saved sign-in is refused again at start: still waiting, still Google.
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
  ASSERT_TRUE(d_.Start(Env(), false));
  expectWaiting("after a restart");
  const int64_t b = Upload("after-restart.txt", "and another\n");
  ASSERT_NE(b, 0);
  (void)d_.Call("POST", "/api/actions/sync");
  EXPECT_EQ(Node("/", "after-restart.txt").value("state", ""), "DIRTY");
  EXPECT_EQ(SandboxFiles(), 0);

  // Connecting again uploads everything that waited.
  ASSERT_EQ(d_.Call("GET", Consent(d_.Call("GET", "/api/oauth/start"))).status, 200) << d_.Log();
  ExpectOnGoogle("connected again");
  EXPECT_EQ(d_.Status()["gdrive_needs_reconnect"], false);
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"after-revoke.txt", "written while signed out\n"},
                                   {"after-restart.txt", "and another\n"}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Eventually([&, n = name, t = text] {
      auto f = FakeFileNamed(n);
      std::string state = Node("/", n).value("state", "");
      return f && f->content == t && (state == "SYNCED" || state == "CLOUD_ONLY");
    })) << d_.Log();
  }
  EXPECT_EQ(SandboxFiles(), 0);
}

// Removals that Google has not had yet hold a disconnect: refused with
// their count, or, when the user forces it, kept while signed out (neither
// tried nor done in the sandbox, nor lost in a restart) and carried out
// once the same account is connected again.
TEST_F(GoogleDaemon, RemovalsWaitingForGoogleOutliveADisconnect) {
  const auto env = Env({{"HALVORA_GOOGLE_CLIENT_ID", fake_.clientID}, {"HALVORA_GOOGLE_CLIENT_SECRET", fake_.clientSecret}});
  ASSERT_TRUE(d_.Start(env, false));
  ASSERT_TRUE(d_.KeepFilesLocal());
  ASSERT_EQ(d_.Call("GET", Consent(d_.Call("POST", "/api/oauth/start"))).status, 200) << d_.Log();
  ExpectOnGoogle("signed in");

  const std::vector<std::string> names = {"r1.txt", "r2.txt", "r3.txt", "r4.txt"};
  std::vector<int64_t> inodes;
  for (const auto& n : names) inodes.push_back(Upload(n, "soon removed: " + n + "\n"));
  ASSERT_EQ(d_.Call("POST", "/api/actions/sync").status, 200) << d_.Log();
  std::vector<std::string> ids;
  for (const auto& n : names) {
    auto f = FakeFileNamed(n);
    ASSERT_TRUE(f) << n << "\n" << d_.Log();
    ids.push_back(f->id);
  }

  // Google refuses every trash call while the files are removed.
  fake_.AddFault({.method = "PATCH", .pathPrefix = "/drive/v3/files/", .status = 503, .times = 1 << 30});
  httplib::Client c("127.0.0.1", d_.port_);
  for (int64_t inode : inodes) {
    auto r = c.Delete("/api/files/" + std::to_string(inode));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }
  auto waiting = [&] { return d_.Status().value("gdrive_pending_ops", int64_t{-1}); };
  EXPECT_EQ(waiting(), 4);
  (void)d_.Call("POST", "/api/actions/sync");
  // The way out of the refusal for files kept at Google: the sandbox first.
  ASSERT_EQ(d_.Call("POST", "/api/provider", json({{"mode", "simulated"}}).dump()).status, 200);

  Reply refused = d_.Call("POST", "/api/oauth/disconnect");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json.value("error", ""),
            "4 changes are still waiting to reach Google Drive; sync or wait before disconnecting");
  EXPECT_EQ(d_.Status()["gdrive_connected"], true) << "refused, the account stays";

  Reply forced = d_.Call("POST", "/api/oauth/disconnect", R"({"force": true})");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(forced.json.value("pending_ops", 0), 4) << forced.body;
  EXPECT_EQ(forced.json.value("message", ""),
            "4 changes are still waiting to reach Google Drive. They are kept and go through when you connect "
            "someone@example.test again.");
  ExpectSimulated("disconnected by force");

  // Signed out: Google could take them now, but nobody may ask it, and the
  // sandbox must not stand in for it.
  fake_.ClearFaults();
  fake_.ClearRequests();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "disconnected" : "disconnected, after a restart");
    (void)d_.Call("POST", "/api/actions/sync");
    json s = d_.Status();
    EXPECT_EQ(s["gdrive_pending_ops"], 4) << s.dump();
    ASSERT_TRUE(s["gdrive_pending"].is_array()) << s.dump();
    std::vector<std::string> listed;
    for (const auto& op : s["gdrive_pending"]) {
      EXPECT_EQ(op.value("op", ""), "DELETE") << op.dump();
      listed.push_back(op.value("path", ""));
    }
    EXPECT_EQ(listed, std::vector<std::string>({"/r1.txt", "/r2.txt", "/r3.txt", "/r4.txt"}));
    for (const auto& id : ids) EXPECT_FALSE(fake_.File(id)->trashed) << id;
    for (const auto& req : fake_.Requests()) EXPECT_NE(req.method, "PATCH") << req.path;
    if (round == 0) {
      ASSERT_EQ(d_.Stop(), 0) << d_.Log();
      ASSERT_TRUE(d_.Start(env, false));
      ExpectSimulated("restarted");
    }
  }

  // The same account again: the removals reach Google, and the list empties.
  ASSERT_EQ(d_.Call("GET", Consent(d_.Call("POST", "/api/oauth/start"))).status, 200) << d_.Log();
  ExpectOnGoogle("connected again");
  auto trashed = [&] {
    for (const auto& id : ids)
      if (!fake_.File(id)->trashed) return false;
    return true;
  };
  EXPECT_TRUE(Eventually([&] { return trashed() && waiting() == 0; }, 40s)) << waiting() << "\n" << d_.Log();
  EXPECT_EQ(d_.Status()["gdrive_pending"], json::array());
}

// The sandbox picked with the switch while signed in to Google stays the
// cloud in use after a clean stop and after a kill: the saved sign-in does
// not take the daemon back to Google, and new files go to the sandbox.
TEST_F(GoogleDaemon, PickedSandboxOutlivesRestarts) {
  const auto env = Env({{"HALVORA_GOOGLE_CLIENT_ID", fake_.clientID}, {"HALVORA_GOOGLE_CLIENT_SECRET", fake_.clientSecret}});
  ASSERT_TRUE(d_.Start(env, false));
  ASSERT_TRUE(d_.KeepFilesLocal());
  ASSERT_EQ(d_.Call("GET", Consent(d_.Call("POST", "/api/oauth/start"))).status, 200) << d_.Log();
  ExpectOnGoogle("signed in");
  ASSERT_EQ(d_.Call("POST", "/api/provider", json({{"mode", "simulated"}}).dump()).status, 200);

  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "after kill -9" : "after a clean stop");
    if (kill) {
      d_.Kill();
    } else {
      ASSERT_EQ(d_.Stop(), 0) << d_.Log();
    }
    ASSERT_TRUE(d_.Start(env, false));
    json s = d_.Status();
    EXPECT_EQ(s["provider_mode"], "simulated") << s.dump();
    EXPECT_EQ(s["active_provider"], "simulated");
    EXPECT_EQ(s["gdrive_connected"], true) << "Google stays signed in";

    const std::string name = kill ? "after-kill.txt" : "after-stop.txt";
    ASSERT_NE(Upload(name, "for the sandbox\n"), 0);
    ASSERT_EQ(d_.Call("POST", "/api/actions/sync").status, 200) << d_.Log();
    json n = Node("/", name);
    EXPECT_EQ(n.value("state", ""), "SYNCED") << n.dump();
    EXPECT_TRUE(n.value("gdrive_id", "").starts_with("sim-")) << n.dump();
    EXPECT_FALSE(FakeFileNamed(name)) << name << " went to Google";
  }
}

// Files kept in the simulated cloud stay readable once Google is chosen,
// move there in the background (folders made again, MD5 checked, the old
// copies removed), and move back when the user switches back.
TEST_F(GoogleDaemon, FilesOfTheSandboxStayReadableAndMoveWithTheChosenCloud) {
  const bool mount = CanMount();
  ASSERT_TRUE(d_.Start(Env({{"HALVORA_GOOGLE_CLIENT_ID", fake_.clientID},
                            {"HALVORA_GOOGLE_CLIENT_SECRET", fake_.clientSecret}}),
                       mount));
  ASSERT_TRUE(d_.KeepFilesLocal());
  ASSERT_EQ(d_.Call("POST", "/api/files/mkdir", R"({"parent_path":"/","name":"docs"})").status, 201);
  const std::string textA = "kept in the sandbox\n";
  const std::string textB = std::string(300 * 1024, 'b') + "end\n";
  const int64_t a = Upload("a.txt", textA);
  const int64_t b = Upload("b.bin", textB, "/docs");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(d_.Call("POST", "/api/actions/sync").status, 200) << d_.Log();
  for (auto [folder, name] : {std::pair<const char*, const char*>{"/", "a.txt"}, {"/docs", "b.bin"}}) {
    json n = Node(folder, name);
    ASSERT_TRUE(n.is_object()) << name;
    ASSERT_EQ(n["state"], "SYNCED") << n.dump();
    ASSERT_TRUE(n.value("gdrive_id", "").starts_with("sim-")) << n.dump();
    ASSERT_EQ(d_.Call("POST", "/api/files/" + std::to_string(n.value("inode", int64_t{0})) + "/evict").status, 200);
  }
  ASSERT_EQ(SandboxFiles(), 2);

  auto readable = [&](const char* when) {
    SCOPED_TRACE(when);
    Reply ra = Download(a), rb = Download(b);
    EXPECT_EQ(ra.status, 200) << ra.body;
    EXPECT_EQ(ra.body, textA);
    EXPECT_EQ(rb.status, 200) << rb.body.substr(0, 200);
    EXPECT_TRUE(rb.body == textB) << rb.body.size();
    if (mount && Eventually([&] { return d_.Mounted(); })) {
      EXPECT_EQ(ReadWhole(d_.mount_ + "/a.txt"), textA);
    }
  };
  auto evictAll = [&] {
    for (int64_t inode : {a, b}) (void)d_.Call("POST", "/api/files/" + std::to_string(inode) + "/evict");
  };

  // Google is chosen; what the sandbox holds is read from there meanwhile.
  ASSERT_EQ(d_.Call("GET", Consent(d_.Call("POST", "/api/oauth/start"))).status, 200) << d_.Log();
  ExpectOnGoogle("signed in");
  readable("just after connecting Google");
  evictAll();

  // A new file in the old folder goes up into that folder made again at Google.
  const int64_t c = Upload("c.txt", "new in docs\n", "/docs");
  ASSERT_NE(c, 0);
  auto movedTo = [&](bool google) {
    for (auto [folder, name] : {std::pair<const char*, const char*>{"/", "a.txt"}, {"/docs", "b.bin"},
                                {"/docs", "c.txt"}, {"/", "docs"}}) {
      json n = Node(folder, name);
      if (!n.is_object() || n.value("gdrive_id", "").empty()) return false;
      if (n.value("gdrive_id", "").starts_with("sim-") == google) return false;
      if (!n.value("is_dir", false) && n["state"] == "DIRTY") return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] { return movedTo(true); }, 40s)) << d_.Log();
  auto docs = FakeFileNamed("docs");
  ASSERT_TRUE(docs);
  for (auto [name, text] : {std::pair<std::string, std::string>{"a.txt", textA}, {"b.bin", textB}, {"c.txt", "new in docs\n"}}) {
    auto f = FakeFileNamed(name);
    ASSERT_TRUE(f) << name;
    EXPECT_TRUE(f->content == text) << name;
    ASSERT_EQ(f->parents.size(), 1u);
    if (name != "a.txt") { EXPECT_EQ(f->parents[0], docs->id) << name; }
  }
  EXPECT_TRUE(Eventually([&] { return SandboxFiles() == 0; })) << "the sandbox's copies are retired";
  EXPECT_TRUE(Activity("Moving 2 files from the local sandbox to Google Drive"));
  EXPECT_TRUE(Eventually([&] { return Activity("Every file is now kept in Google Drive"); }));
  evictAll();
  readable("moved to Google");
  // Signing out now would leave Google's copies out of reach.
  Reply refused = d_.Call("POST", "/api/oauth/disconnect");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json.value("error", ""),
            "3 files are kept in Google Drive. Choose the sandbox first: they move back to this computer, and then "
            "you can disconnect.");
  ExpectOnGoogle("disconnect refused");

  // And back: nothing is left stranded at Google.
  Reply back = d_.Call("POST", "/api/provider", json({{"mode", "simulated"}}).dump());
  ASSERT_EQ(back.status, 200) << back.body;
  readable("just after switching back");
  ASSERT_TRUE(Eventually([&] { return movedTo(false); }, 40s)) << d_.Log();
  // A node names its new copy before the old one is removed, so the copies
  // at Google are looked for once the move says it has ended.
  ASSERT_TRUE(Eventually([&] { return Activity("Every file is now kept in the local sandbox"); }, 40s)) << d_.Log();
  for (const char* name : {"a.txt", "b.bin", "c.txt"}) EXPECT_FALSE(FakeFileNamed(name)) << name << " left at Google";
  EXPECT_TRUE(Eventually([&] { return !FakeFileNamed("docs"); })) << "the emptied folder goes too";
  evictAll();
  readable("moved back to the sandbox");
  EXPECT_EQ(d_.Call("POST", "/api/oauth/disconnect").status, 200);
  readable("disconnected");
}

// Passes that reach the drive's new folders at once (the upload loop and
// syncs asked for together) leave one folder at Google per drive folder,
// the one its file is in.
TEST_F(GoogleDaemon, PassesAtOnceMakeEachDriveFolderOnce) {
  ASSERT_TRUE(StartSignedIn());

  constexpr int kFolders = 20;
  auto folderName = [](int i) { return "d" + std::to_string(100 + i); };
  for (int i = 0; i < kFolders; ++i) {
    const std::string body = json({{"parent_path", "/"}, {"name", folderName(i)}}).dump();
    ASSERT_EQ(d_.Call("POST", "/api/files/mkdir", body).status, 201);
    ASSERT_NE(Upload("f.txt", "in " + folderName(i) + "\n", "/" + folderName(i)), 0);
  }
  std::vector<std::future<Reply>> syncs;
  for (int i = 0; i < 3; ++i) syncs.push_back(std::async(std::launch::async, [&] { return Sync(); }));
  for (auto& s : syncs) {
    Reply r = s.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  for (int i = 0; i < kFolders; ++i) {
    SCOPED_TRACE(folderName(i));
    auto folders = LiveFolders(folderName(i));
    EXPECT_EQ(folders.size(), 1u);
    if (folders.empty()) continue;
    json dir = Node("/", folderName(i));
    EXPECT_EQ(dir.value("gdrive_id", ""), folders[0].id);
    json file = Node("/" + folderName(i), "f.txt");
    auto copy = fake_.File(file.value("gdrive_id", ""));
    ASSERT_TRUE(copy) << file.dump();
    EXPECT_EQ(copy->parents, std::vector<std::string>{folders[0].id});
  }
}

// A folder whose file went, then a sign-out and a sign-in, twice: the
// folder is made anew at Google each time and the one before retired, so
// Google holds one folder for it.
TEST_F(GoogleDaemon, SignOutAndInLeavesOneFolderAtGooglePerDriveFolder) {
  ASSERT_TRUE(StartSignedIn());
  ASSERT_EQ(d_.Call("POST", "/api/files/mkdir", R"({"parent_path":"/","name":"sub"})").status, 201);
  const int64_t file = Upload("s.txt", "soon removed\n", "/sub");
  ASSERT_NE(file, 0);
  ASSERT_EQ(Sync().status, 200) << d_.Log();
  httplib::Client c("127.0.0.1", d_.port_);
  auto removed = c.Delete("/api/files/" + std::to_string(file));
  ASSERT_TRUE(removed && removed->status == 200) << (removed ? removed->body : "no answer");
  (void)Sync();
  // The removal may be carried out by the loop's pass beside the sync.
  ASSERT_TRUE(Eventually([&] { return d_.Status().value("gdrive_pending_ops", int64_t{-1}) == 0; })) << d_.Log();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Reply off = d_.Call("POST", "/api/oauth/disconnect");
    ASSERT_EQ(off.status, 200) << off.body;
    ExpectSimulated("signed out");
    ASSERT_TRUE(Eventually([&] { return Node("/", "sub").value("gdrive_id", "").starts_with("sim-"); }, 20s))
        << Node("/", "sub").dump() << d_.Log();
    ASSERT_TRUE(SignIn());
    ExpectOnGoogle("signed in again");
    (void)Sync();
    std::string id;
    EXPECT_TRUE(Eventually(
        [&] {
          id = Node("/", "sub").value("gdrive_id", "");
          auto live = LiveFolders("sub");
          return !id.starts_with("sim-") && live.size() == 1 && live[0].id == id;
        },
        40s))
        << id << " named, " << LiveFolders("sub").size() << " at Google\n"
        << d_.Log();
  }
}

// A folder left at Google after its files moved to the sandbox goes once it
// is empty, also when the old copies in it could not be removed at once and
// went later from the queue.
TEST_F(GoogleDaemon, AFolderLeftAtGoogleGoesOnceItsCopiesHaveGone) {
  ASSERT_TRUE(StartSignedIn());
  ASSERT_EQ(d_.Call("POST", "/api/files/mkdir", R"({"parent_path":"/","name":"docs"})").status, 201);
  ASSERT_NE(Upload("a.txt", "moves to the sandbox\n", "/docs"), 0);
  ASSERT_EQ(Sync().status, 200) << d_.Log();
  const std::string docsID = Node("/", "docs").value("gdrive_id", "");
  const std::string copyID = Node("/docs", "a.txt").value("gdrive_id", "");
  ASSERT_TRUE(fake_.File(docsID) && fake_.File(copyID)) << docsID << " " << copyID;

  // Google refuses to trash anything until the folder has been looked at
  // with the old copy still in it.
  fake_.ClearRequests();
  fake_.AddFault({.method = "PATCH", .pathPrefix = "/drive/v3/files/", .status = 503, .times = 1 << 30});
  ASSERT_EQ(d_.Call("POST", "/api/provider", json({{"mode", "simulated"}}).dump()).status, 200);
  auto listedWithTheCopy = [&] {
    bool refused = false;
    for (const auto& r : fake_.Requests()) {
      if (r.method == "PATCH" && r.path == "/drive/v3/files/" + copyID && r.status == 503) refused = true;
      auto q = r.params.find("q");
      if (refused && r.method == "GET" && q != r.params.end() && q->second.find(docsID) != std::string::npos)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(listedWithTheCopy)) << d_.Log();
  EXPECT_FALSE(fake_.File(docsID)->trashed) << "a folder holding a copy of the drive's stays while it does";
  fake_.ClearFaults();

  EXPECT_TRUE(Eventually([&] { return fake_.File(copyID)->trashed && LiveFolders("docs").empty(); }, 40s))
      << "copy trashed: " << fake_.File(copyID)->trashed << ", folders: " << LiveFolders("docs").size() << "\n"
      << d_.Log();
  EXPECT_TRUE(Node("/docs", "a.txt").value("gdrive_id", "").starts_with("sim-"));
}

// A file whose copy reached its folder at Google after the folder went to
// Google's trash was never in what the user threw away: it stays in the
// drive and goes into the folder made anew, whether its upload ended
// before the trash was read or the trash came while it was sent. What the
// folder held before the trash goes with it.
TEST_F(GoogleDaemon, AFileSentIntoAFolderTrashedAtGoogleStaysInTheDrive) {
  ASSERT_TRUE(StartSignedIn());
  // Large enough to go in a resumable upload, whose bytes the fault refuses.
  const std::string big = std::string(12 << 20, 'x') + "end\n";

  struct Case {
    const char* name;
    bool whileSent;  // trashed while the upload is under way, else before it starts
  };
  for (const Case& tc : {Case{"trashed before the upload", false}, Case{"trashed during the upload", true}}) {
    SCOPED_TRACE(tc.name);
    const std::string folder = tc.whileSent ? "during" : "before";
    ASSERT_EQ(d_.Call("POST", "/api/files/mkdir", json({{"parent_path", "/"}, {"name", folder}}).dump()).status,
              201);
    ASSERT_NE(Upload("a.txt", "there before\n", "/" + folder), 0);
    ASSERT_EQ(Sync().status, 200) << d_.Log();
    const std::string folderID = Node("/", folder).value("gdrive_id", "");
    ASSERT_TRUE(fake_.File(folderID)) << folderID;
    auto trash = [&] { ASSERT_TRUE(fake_.ChangeFile(folderID, [](auto& f) { f.trashed = true; })); };

    fake_.ClearRequests();
    if (tc.whileSent) {
      // Its bytes refused twice, so the upload waits out two of its pauses.
      fake_.AddFault({.method = "PUT", .pathPrefix = "/upload", .status = 503, .onlyChunks = true, .times = 2});
    } else {
      trash();
    }
    const int64_t inode = Upload("big.bin", big, "/" + folder);
    ASSERT_NE(inode, 0);
    auto sync = std::async(std::launch::async, [&] { return Sync(); });
    if (tc.whileSent) {
      auto refused = [&] {
        for (const auto& r : fake_.Requests())
          if (r.method == "PUT" && r.path.starts_with("/upload") && r.status == 503) return true;
        return false;
      };
      EXPECT_TRUE(Eventually(refused)) << d_.Log();
      trash();
    }
    Reply r = sync.get();
    EXPECT_EQ(r.status, 200) << r.body;

    EXPECT_TRUE(Node("/" + folder, "a.txt").is_null()) << "what the folder held went with it";
    json n = Node("/" + folder, "big.bin");
    if (!n.is_object()) {
      ADD_FAILURE() << "the file is gone from the drive\n" << d_.Log();
      continue;
    }
    EXPECT_TRUE(Download(inode).body == big);

    // The next sync makes the folder anew and sends the file into it.
    ASSERT_EQ(Sync().status, 200) << d_.Log();
    n = Node("/" + folder, "big.bin");
    EXPECT_EQ(n.value("state", ""), "SYNCED") << n.dump();
    auto live = LiveFolders(folder);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(live[0].id, folderID);
    auto copy = fake_.File(n.value("gdrive_id", ""));
    ASSERT_TRUE(copy) << n.dump();
    EXPECT_EQ(copy->parents, std::vector<std::string>{live[0].id});
    EXPECT_TRUE(copy->content == big);
  }
}

// Google that accepts connections and never answers: the saved sign-in is
// checked at start, but neither the start nor the stop waits on it for long.
TEST_F(GoogleDaemon, UnansweringGoogleHoldsNeitherStartNorStop) {
  const std::map<std::string, std::string> client = {{"HALVORA_GOOGLE_CLIENT_ID", fake_.clientID},
                                                     {"HALVORA_GOOGLE_CLIENT_SECRET", fake_.clientSecret}};
  ASSERT_TRUE(d_.Start(Env(client)));
  ASSERT_EQ(d_.Call("GET", Consent(d_.Call("GET", "/api/oauth/start"))).status, 200) << d_.Log();
  ExpectOnGoogle("signed in");
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();

  // A listener whose backlog takes connections that nobody ever reads.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto env = Env(client);
  env["HALVORA_GOOGLE_TOKEN_URL"] = dead + "/token";
  env["HALVORA_GOOGLE_API_BASE"] = dead;
  env["HALVORA_GOOGLE_UPLOAD_BASE"] = dead;
  ASSERT_EQ(::fcntl(silent, F_SETFL, O_NONBLOCK), 0);
  ASSERT_TRUE(d_.Start(env));
  // The start gives up on the check by itself (a short limit of its own;
  // how short is a figure, not a check), and the daemon then serves while
  // its requests wait at Google for answers that never come.
  std::vector<int> held;
  auto waiting = [&] {
    for (int fd; (fd = ::accept4(silent, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) held.push_back(fd);
    bool open = false;
    for (int fd : held) {
      char buf[4096];
      ssize_t r;
      while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      }
      if (r < 0 && errno == EAGAIN) open = true;  // nothing answered, still waiting
    }
    return open;
  };
  EXPECT_TRUE(Eventually(waiting)) << "no request of the daemon's is waiting at Google\n" << d_.Log();

  json s = d_.Status();
  EXPECT_TRUE(s.is_object()) << "the dashboard answers while Google is silent";

  // A request to Google waits 30 s for its first byte; a stop that waited
  // for one would take that long. The bound is that time-out, not a speed.
  auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
  auto stopped = std::chrono::steady_clock::now() - t2;
  EXPECT_LT(stopped, 25s) << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count() << " ms\n"
                          << d_.Log();
  for (int fd : held) ::close(fd);
  ::close(silent);
}

// Files Google has no room for: larger than the account's free room, which
// the daemon checks before sending (in one request, or the resumable way),
// and one that fits the room Google reports yet is refused by Google itself
// as over the quota (the room shrank meanwhile). Each stays waiting, named
// in one activity row however many passes try it again, with none of its
// bytes sent; once there is room, it goes.
TEST_F(GoogleDaemon, AFileGoogleHasNoRoomForWaitsWithOneRowUntilThereIsRoom) {
  constexpr int64_t kUsed = 3LL << 30;
  constexpr int64_t kRoomy = 15LL << 30;
  fake_.SetQuota(kUsed + (1 << 20), kUsed);
  ASSERT_TRUE(StartSignedIn());

  struct Case {
    const char* name;
    int64_t size;
    bool googleRefuses;  // the room looks enough; Google's answer says otherwise
  };
  const std::vector<std::vector<Case>> rounds = {
      {{"one-request.bin", 2 << 20, false}, {"resumable.bin", 6 << 20, false}},
      {{"refused-by-google.bin", 6 << 20, true}},
  };
  auto rows = [&](const std::string& text) {
    int n = 0;
    for (const auto& a : d_.Call("GET", "/api/activity").json)
      n += a.value("message", "").find(text) != std::string::npos;
    return n;
  };
  auto content = [](const Case& c) { return std::string(static_cast<size_t>(c.size) - 4, 'q') + "end\n"; };
  for (const auto& round : rounds) {
    if (round[0].googleRefuses) {
      fake_.SetQuota(kRoomy, kUsed);
      fake_.AddFault({.method = "POST",
                      .pathPrefix = "/upload/drive/v3/files",
                      .status = 403,
                      .reason = "storageQuotaExceeded",
                      .times = 1000});
    }
    for (const Case& tc : round) ASSERT_NE(Upload(tc.name, content(tc)), 0);
    fake_.ClearRequests();
    for (int pass = 0; pass < 4; ++pass) (void)Sync();

    for (const Case& tc : round) {
      SCOPED_TRACE(tc.name);
      const std::string row = std::string("Upload of ") + tc.name + " waits for room: no room in Google Drive";
      EXPECT_EQ(rows(row), 1) << d_.Call("GET", "/api/activity").body;
      EXPECT_EQ(rows(std::string("Upload failed for ") + tc.name), 0) << d_.Call("GET", "/api/activity").body;
      if (tc.googleRefuses) EXPECT_EQ(rows(row + ": the file needs 6.3 MB and Google refused it"), 1);
      EXPECT_EQ(Node("/", tc.name).value("state", ""), "DIRTY");
    }
    int starts = 0;
    size_t sent = 0;
    for (const auto& r : fake_.Requests()) {
      if (!r.path.starts_with("/upload")) continue;
      starts += r.method == "POST";
      sent += r.bodySize;
    }
    if (round[0].googleRefuses) {
      EXPECT_GE(starts, 4) << "a refused session start each pass";
      EXPECT_LT(sent, static_cast<size_t>(starts) * 1024) << "only the sessions' metadata";
    } else {
      EXPECT_EQ(starts, 0) << "nothing is sent to an account without room";
    }

    // Room made at Google: the files go at the next pass.
    fake_.ClearFaults();
    fake_.SetQuota(kRoomy, kUsed);
    EXPECT_EQ(Sync().status, 200) << d_.Log();
    for (const Case& tc : round) {
      SCOPED_TRACE(tc.name);
      json n = Node("/", tc.name);
      EXPECT_EQ(n.value("state", ""), "SYNCED") << n.dump();
      auto copy = fake_.File(n.value("gdrive_id", ""));
      ASSERT_TRUE(copy) << n.dump();
      EXPECT_TRUE(copy->content == content(tc));
      EXPECT_EQ(rows(std::string("Upload of ") + tc.name + " waits for room"), 1);
    }
  }
}
}  // namespace
}  // namespace halvora::testing
