// The tools area's endpoints against a real store, a scratch home folder and
// a fake mount manager: duplicate scans and removals, the space map and
// revealing a file.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <thread>

#include "base/platform_kind.h"
#include "base/testing/gate.h"
#include "devclean/home.h"
#include "devclean/system_root.h"
#include "macos/platform_words.h"
#include "dupes/dupes.h"
#include "server/testing/handler_fixture.h"
#include "spacemap/spacemap.h"
#include "startup/startup.h"
#include "walk/testing/tree.h"

namespace halvora::server {
namespace {

namespace wt = walk::testing;
// 1 << 20, that is 1048576 bytes.
constexpr int64_t MiB = 1 << 20;

// Writes each byte as two nibbles, high then low, so a byte such as 0x0a comes out as "0a".
// Writing the whole byte with std::hex would drop its leading zero, and the drive's stored hash
// would no longer match.
std::string Md5Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::ostringstream o;
  for (unsigned i = 0; i < n; ++i) o << std::hex << (d[i] >> 4) << (d[i] & 15);
  return o.str();
}

std::string Bytes(int64_t n, char seed) {
  std::string s(static_cast<size_t>(n), seed);
  // Every 4099th byte is changed so that the content is not a single repeated char. The same n and
  // seed always give the same string, so two calls produce true duplicates.
  for (size_t i = 0; i < s.size(); i += 4099) s[i] = static_cast<char>(i * 31 + seed);
  return s;
}

class ToolHandlersTest : public testing::HandlerTest {
 protected:
  // Points the home hooks at the scratch home, points the system root at dir_/sys and makes XDG
  // lookups answer empty, so no test reads the real user's folders.
  void SetUp() override {
    HandlerTest::SetUp();
    dupes::home = [h = home_] { return h; };
    spacemap::home = [h = home_] { return h; };
    startup::home = [h = home_] { return h; };
    devclean::systemRoot = [d = dir_] { return d + "/sys"; };
    devclean::xdgVariable = [](const std::string&) { return std::string(); };
    // No systemd user manager answers these tests.
    cmdrun::SetToolPath("systemctl", dir_ + "/no-systemctl");
  }
  // Puts the hooks back: empty homes, the saved XDG lookup and the plain systemctl name.
  void TearDown() override {
    HandlerTest::TearDown();
    dupes::home = [] { return std::string(); };
    spacemap::home = [] { return std::string(); };
    startup::home = [] { return std::string(); };
    devclean::systemRoot = [] { return std::string(); };
    devclean::xdgVariable = savedXdg_;
    cmdrun::SetToolPath("systemctl", "systemctl");
  }
  // Captured when the fixture is constructed, which is before SetUp replaces the hook.
  std::function<std::string(const std::string&)> savedXdg_ = devclean::xdgVariable;
  Server::Deps MakeDeps() override {
    Server::Deps d = HandlerTest::MakeDeps();
    bus_ = d.bus;
    // Subscribes before the server starts, so the event of a scan begun by the first request is
    // not missed.
    events_ = bus_->Subscribe();
    return d;
  }
  // Polls a scan's snapshot until it no longer runs.
  nlohmann::json Settle(const std::string& path) {
    // Up to 3000 polls spaced 10 ms apart, about 30 seconds in all. A missing "scanning" key
    // counts as still scanning, and any non-200 answer stops the polling at once.
    for (int i = 0; i < 3000; ++i) {
      auto a = Call("GET", path);
      if (a.status != 200 || !a.json.value("scanning", true)) return a.json;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << path << " still scanning";
    return {};
  }
  std::vector<events::Event> Events(const std::string& type) {
    std::vector<events::Event> out;
    // Drains the whole queue and drops events of other types, so a later call sees only newer
    // events.
    while (auto e = events_->TryReceive())
      if (e->Type == type) out.push_back(*e);
    return out;
  }
  int64_t DriveFile(const std::string& path, const std::string& data) {
    db::Node n;
    n.ParentID = db::RootInode;
    // The name is the path without its leading slash, and the node sits directly under the root.
    n.Name = path.substr(1);
    n.Path = path;
    n.Size = static_cast<int64_t>(data.size());
    auto made = store_->CreateNode(n);
    EXPECT_TRUE(made);
    // Marks the node synced with a cloud id and the data's MD5, so it qualifies as a surviving
    // copy until a test changes it.
    EXPECT_TRUE(store_->MarkSynced(made->Inode, "cloud-" + n.Name, Md5Hex(data), 0));
    return made->Inode;
  }

  std::shared_ptr<events::Bus> bus_;
  events::Subscription events_;
};

TEST_F(ToolHandlersTest, RefusalsAnswerTheirTexts) {
  wt::File(home_ + "/Documents/here.txt");
  Start();
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    std::string error;
  };
  // "Documents/here.txt" is cleaned to "/Documents/here.txt", which lies outside the home folder.
  // "/Applicationsfoo" checks that a prefix must end at a slash. The "/../" path is cleaned to a
  // place outside home, and home_ followed by "x" is a sibling folder, not a child.
  const Case cases[] = {
      {"GET", "/api/dupes/remove", "", 405, "POST required"},
      {"POST", "/api/dupes/remove", "", 400, "no files selected"},
      {"POST", "/api/dupes/remove", R"({"paths":[]})", 400, "no files selected"},
      {"POST", "/api/dupes/remove", R"({"paths":[7]})", 400, "no files selected"},
      {"GET", "/api/reveal", "", 405, "POST required"},
      {"POST", "/api/reveal", "{}", 400, "path required"},
      {"POST", "/api/reveal", R"({"path":7})", 400, "path required"},
      {"POST", "/api/reveal", R"({"path":"Documents/here.txt"})", 403,
       "only files in your home folder or Applications"},
      {"POST", "/api/reveal", R"({"path":"/Applicationsfoo/x"})", 403,
       "only files in your home folder or Applications"},
      {"POST", "/api/reveal", R"({"path":")" + home_ + R"(/../etc/passwd"})", 403,
       "only files in your home folder or Applications"},
      {"POST", "/api/reveal", R"({"path":")" + home_ + R"(x/a"})", 403,
       "only files in your home folder or Applications"},
      {"POST", "/api/reveal", R"({"path":")" + home_ + R"(/gone.txt"})", 404, "it\u2019s no longer there"},
      {"POST", "/api/reveal", R"({"path":"/Applications"})", 404, "it\u2019s no longer there"},
      {"POST", "/api/reveal", R"({"path":"/docs/a","cloud":true})", 412, "mount the Halvora drive first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json.value("error", ""), c.error);
  }
  // None of the refusals may have run an opener command.
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(ToolHandlersTest, RevealOpensTheFolderThatHoldsTheTarget) {
  wt::File(home_ + "/Documents/here.txt");
  wt::File(home_ + "/Halvora/docs/a.pdf");
  Start();
  // The "./" is cleaned away, and the folder that holds the file is what gets opened.
  auto a = Call("POST", "/api/reveal", R"({"path":")" + home_ + R"(/Documents/./here.txt"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"revealed\":true}\n");
  // Marks the fake drive as mounted, so the cloud path is joined onto the mount path.
  mounter_->Set(true, false);
  a = Call("POST", "/api/reveal", R"({"path":"docs/a.pdf","cloud":true})");
  EXPECT_EQ(a.status, 200);
  auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv.back(), home_ + "/Documents");
  EXPECT_EQ(calls[1].argv.back(), home_ + "/Halvora/docs");

  // A failing command runner makes OpenInFinder fail, and the handler answers 500.
  runner_->set_handler([](const cmdrun::Command&) -> base::Result<cmdrun::Output> {
    return base::Fail("fork: Resource temporarily unavailable");
  });
  a = Call("POST", "/api/reveal", R"({"path":")" + home_ + R"(/Documents/here.txt"})");
  EXPECT_EQ(a.status, 500);
}

TEST_F(ToolHandlersTest, ScanFindsRemovesAndPrunes) {
  std::string data = Bytes(2 * MiB, 'a');
  std::string older = wt::File(home_ + "/Documents/report.pdf", data);
  std::string newer = wt::File(home_ + "/Downloads/report copy.pdf", data);
  struct timespec ts[2] = {{1000, 0}, {1000, 0}};
  // Gives the first copy an old modification time of 1000 seconds, so it is the one kept.
  ASSERT_EQ(::utimensat(AT_FDCWD, older.c_str(), ts, 0), 0);
  Start();

  auto first = Call("GET", "/api/dupes/scan");
  EXPECT_EQ(first.status, 200);
  auto snap = Settle("/api/dupes/scan");
  ASSERT_TRUE(snap["result"].is_object()) << snap.dump();
  EXPECT_EQ(snap["error"], "");
  EXPECT_EQ(snap["busy"], false);
  ASSERT_EQ(snap["result"]["groups"].size(), 1u);
  EXPECT_EQ(snap["result"]["groups"][0]["keep"], older);
  // One extra 2 MiB copy.
  EXPECT_EQ(snap["result"]["wasted"], 2 * MiB);
  auto done = Events("dupe_scan");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Message, "Duplicate scan finished");
  EXPECT_EQ(done[0].Bytes, 2 * MiB);

  // Both copies selected: the last one stays.
  auto a = Call("POST", "/api/dupes/remove", nlohmann::json{{"paths", {older, newer}}}.dump());
  EXPECT_EQ(a.status, 200);
  // Asking to remove both copies deletes neither one, since nothing would remain.
  EXPECT_EQ(a.json["errors"], nlohmann::json::array({"report.pdf: kept, it\u2019s the last copy left"}));
  EXPECT_EQ(a.json["done"], nlohmann::json::array());
  EXPECT_TRUE(wt::Exists(older) && wt::Exists(newer));

  a = Call("POST", "/api/dupes/remove", nlohmann::json{{"paths", {newer}}}.dump());
  EXPECT_EQ(a.status, 200);
  // Compared as exact text, so the order of the report's fields is part of the check.
  EXPECT_EQ(a.body, nlohmann::ordered_json({{"freed_bytes", 2 * MiB}, {"removed", 1}, {"done", {newer}}, {"errors", nlohmann::ordered_json::array()}})
                            .dump() +
                        "\n");
  EXPECT_FALSE(wt::Exists(newer));
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), 2 * MiB);
  auto rows = store_->ListRecentActivity(5);
  ASSERT_TRUE(rows && !rows->empty());
  EXPECT_EQ(rows->front().Message, "Removed 1 duplicate file");
  EXPECT_EQ(rows->front().Path, "/duplicates");

  // The kept result was pruned; a plain GET does not rescan.
  a = Call("GET", "/api/dupes/scan");
  EXPECT_EQ(a.json["scanning"], false);
  EXPECT_EQ(a.json["result"]["groups"], nlohmann::json::array());
  EXPECT_EQ(a.json["result"]["wasted"], 0);
}

// A drive copy is a survivor only while the drive holds that content in
// the cloud, whatever its path still says.
TEST_F(ToolHandlersTest, ADriveCopyThatChangedIsNoSurvivor) {
  std::string data = Bytes(2 * MiB, 'b');
  std::string local = wt::File(home_ + "/Movies/clip.mov", data);
  // The same content, listed in the drive and synced, so the scan reports 2 MiB as in the drive.
  int64_t inode = DriveFile("/clip.mov", data);
  Start();
  // Forces a fresh scan, so the drive node created above is read.
  EXPECT_EQ(Call("GET", "/api/dupes/scan?refresh=1").status, 200);
  auto snap = Settle("/api/dupes/scan");
  ASSERT_EQ(snap["result"]["groups"].size(), 1u) << snap.dump();
  EXPECT_EQ(snap["result"]["in_drive"], 2 * MiB);
  const std::string body = nlohmann::json{{"paths", {local}}}.dump();
  const nlohmann::json lastCopy = nlohmann::json::array({"clip.mov: kept, it\u2019s the last copy left"});

  // Edited in the drive and not uploaded yet.
  ASSERT_TRUE(store_->UpdateAfterWrite(inode, 2 * MiB, 5000));
  // The node is waiting for an upload, so the local file is still the last copy.
  auto a = Call("POST", "/api/dupes/remove", body);
  EXPECT_EQ(a.json["errors"], lastCopy);

  // Replaced in the cloud by another content.
  ASSERT_TRUE(store_->MarkSynced(inode, "cloud-clip", Md5Hex(data), 0));
  // The cloud now holds a different MD5, so the hashes no longer match.
  ASSERT_TRUE(store_->ApplyRemoteVersion(inode, 2 * MiB, Md5Hex("other"), 6000));
  a = Call("POST", "/api/dupes/remove", body);
  EXPECT_EQ(a.json["errors"], lastCopy);

  // Deleted from the drive.
  ASSERT_TRUE(store_->DeleteNode(inode));
  // With the node gone, the path lookup fails.
  a = Call("POST", "/api/dupes/remove", body);
  EXPECT_EQ(a.json["errors"], lastCopy);
  EXPECT_TRUE(wt::Exists(local));

  // Back with the same content, in upper case, and in the cloud: it goes.
  int64_t again = DriveFile("/clip.mov", data);
  std::string upper = Md5Hex(data);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(store_->MarkSynced(again, "cloud-clip2", upper, 0));
  a = Call("POST", "/api/dupes/remove", body);
  EXPECT_EQ(a.json["errors"], nlohmann::json::array());
  EXPECT_EQ(a.json["removed"], 1);
  EXPECT_FALSE(wt::Exists(local));
}

TEST_F(ToolHandlersTest, RemovalWaitsForTheScan) {
  base::testing::Gate gate;
  // The gate blocks the scan worker inside the home hook, which holds the scan open while the
  // removal request arrives.
  dupes::home = [&, h = home_] {
    (void)gate.Wait(base::Context::Background());
    return h;
  };
  Start();
  auto a = Call("GET", "/api/dupes/scan");
  EXPECT_EQ(a.json["scanning"], true);
  // The first answer already carries the progress set before the worker ran.
  EXPECT_EQ(a.json["progress"], nlohmann::json({{"phase", "listing"}, {"done", 0}, {"total", 0}}));
  EXPECT_EQ(a.json["result"], nullptr);
  a = Call("POST", "/api/dupes/remove", R"({"paths":["/x"]})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.json["error"], "wait for the scan to finish");
  // The scratch home holds no files, so the finished scan has no groups.
  gate.Open();
  auto snap = Settle("/api/dupes/scan");
  EXPECT_EQ(snap["result"]["groups"], nlohmann::json::array());

  // A path that belongs to no group frees nothing but still answers 200.
  a = Call("POST", "/api/dupes/remove", R"({"paths":["/x"]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["removed"], 0);
}

TEST_F(ToolHandlersTest, SpaceMapAndCleanProgress) {
  wt::File(home_ + "/Documents/a.txt", std::string(10000, 'x'));
  Start();
  // The first poll starts the scan. Its snapshot has no busy field, unlike the duplicate finder's.
  auto snap = Settle("/api/spacemap");
  ASSERT_TRUE(snap["result"].is_object()) << snap.dump();
  EXPECT_FALSE(snap.contains("busy"));
  EXPECT_EQ(snap["result"]["root"]["name"], macos::Words().mapRoot);
  EXPECT_GT(snap["result"]["measured"].get<int64_t>(), 0);
  EXPECT_EQ(Events("space_map").size(), 1u);
  auto again = Call("GET", "/api/spacemap");
  EXPECT_EQ(again.json["scanning"], false);
  // A plain GET reuses the map instead of scanning again, so scanned_at is unchanged.
  EXPECT_EQ(again.json["result"]["scanned_at"], snap["result"]["scanned_at"]);

  // An unknown kind, no kind and "dev" all answer the same idle progress.
  for (const char* q : {"?kind=unknown", "", "?kind=dev"}) {
    auto a = Call("GET", std::string("/api/clean/progress") + q);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"active":false,"title":"","current":"","done":0,"total":0,"bytes_done":0,"bytes_total":0,"started_at":0,"result":null})"
                      "\n");
  }
}

TEST_F(ToolHandlersTest, LaunchItems) {
  const std::string agents = home_ + "/Library/LaunchAgents/";
  auto plist = [](const std::string& label, const std::string& program) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>Label</key><string>)" +
           label + "</string><key>Program</key><string>" + program + "</string></dict></plist>\n";
  };
  // This agent's program path does not exist, which marks the item as missing.
  std::string gone = wt::File(agents + "com.example.gone.plist", plist("com.example.gone", dir_ + "/no/such/app"));
  std::string here = wt::File(agents + "com.example.here.plist", plist("com.example.here", "/bin/sh"));
  Start();

  auto a = Call("GET", "/api/startup");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.json["items"].size(), 2u) << a.body;
  EXPECT_EQ(a.json["items"][0]["plist"], gone);
  EXPECT_EQ(a.json["items"][0]["missing"], true);

  a = Call("POST", "/api/startup");
  EXPECT_EQ(a.body, "{\"opened\":true}\n");
  // Here the settings are the user's autostart folder, made when missing.
  if (base::OnLinux()) { EXPECT_TRUE(wt::Exists(home_ + "/.config/autostart")); }

  for (const char* route : {"/api/startup/toggle", "/api/startup/remove"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(Call("GET", route).json["error"], "POST required");
    EXPECT_EQ(Call("POST", route, "{}").json["error"], "plist required");
    // An empty plist counts as missing.
    EXPECT_EQ(Call("POST", route, R"({"plist":""})").status, 400);
  }
  // Removing an item whose program still exists is refused, and its file stays.
  a = Call("POST", "/api/startup/remove", nlohmann::json{{"plist", here}}.dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(wt::Exists(here));

  a = Call("POST", "/api/startup/remove", nlohmann::json{{"plist", gone}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(wt::Exists(gone));
  ASSERT_EQ(a.json["items"].size(), 1u);
  EXPECT_EQ(a.json["items"][0]["plist"], here);
  auto rows = store_->ListRecentActivity(5);
  ASSERT_TRUE(rows && !rows->empty());
  EXPECT_EQ(rows->front().Message, "Removed a leftover background item");
  EXPECT_EQ(rows->front().Path, gone);
  // Removing a launch item frees no counted bytes, so the activity row shows 0 and the counter
  // stays at 0.
  EXPECT_EQ(rows->front().Bytes, 0);
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), 0);
}

}  // namespace
}  // namespace halvora::server
