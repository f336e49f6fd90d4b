// Recently Deleted's endpoints and expiry loop, and link sharing, on a real
// store with a fake drive and a provider that hands out links.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/testing/event_log.h"
#include "server/testing/handler_fixture.h"

namespace halvora::server {
namespace {

using nlohmann::json;
using testing::EventLog;
using testing::FakeProvider;
using testing::HandlerTest;

// A provider whose links name the cloud id, or that fails as told.
class LinkProvider : public FakeProvider {
 public:
  // Named "gdrive" so the share handler's Google Drive checks apply to it.
  LinkProvider() : FakeProvider("gdrive") {}
  // The call is recorded, with "+anyone" when the link is public, before the outcome is chosen, so
  // failed calls are recorded too; the link ends in the cloud id so a test can tell which node was
  // shared.
  Result<std::string> ShareLink(const Context&, const std::string& id, bool anyone) override {
    std::lock_guard l(mu_);
    calls.push_back(id + (anyone ? "+anyone" : ""));
    if (!fail.empty()) return base::Fail(fail);
    return "https://drive.example.test/" + id;
  }
  // Returns a copy under the lock, since server threads may call ShareLink while the test reads.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls;
  }
  // Read without the lock, so it may only be written before Start.
  std::string fail;  // set before the server starts

 private:
  std::mutex mu_;
  std::vector<std::string> calls;
};

class DeletedHandlerTest : public HandlerTest {
 protected:
  // The bus is kept so the event log is listening before the server starts, and the link provider
  // is handed in as the Google client.
  Server::Deps MakeDeps() override {
    Server::Deps d = HandlerTest::MakeDeps();
    bus_ = d.bus;
    events_ = std::make_unique<EventLog>(bus_);
    d.gdriveClient = google_;
    return d;
  }
  // The server is torn down before the event log, so the log outlives anything that publishes to
  // it.
  void TearDown() override {
    HandlerTest::TearDown();
    events_.reset();
  }
  // A node with no cloud id is made DIRTY, one with an id SYNCED; the name is the path's last
  // element, e.g. "/a.txt" gives "a.txt".
  db::Node MakeNode(const std::string& path, const std::string& gid) {
    db::Node n;
    n.ParentID = db::RootInode;
    n.Name = path.substr(path.rfind('/') + 1);
    n.Path = path;
    n.Mode = 0644;
    n.GDriveID = gid;
    n.State = gid.empty() ? "DIRTY" : "SYNCED";
    auto made = store_->CreateNode(n);
    EXPECT_TRUE(made);
    return *made;
  }
  // Counts "share" rows among the newest 100 activity rows; only public shares that succeed write
  // one.
  int ShareActivity() {
    auto rows = store_->ListRecentActivity(100);
    int n = 0;
    for (const auto& r : *rows) n += r.EventType == "share";
    return n;
  }
  std::shared_ptr<LinkProvider> google_ = std::make_shared<LinkProvider>();
  std::shared_ptr<events::Bus> bus_;
  std::unique_ptr<EventLog> events_;
};

TEST_F(DeletedHandlerTest, ListsNewestFirstWithTheTotal) {
  Start();
  auto a = Call("GET", "/api/deleted");
  ASSERT_EQ(a.status, 200);
  // An empty store still answers with a zero total and the 30-day keep period.
  EXPECT_EQ(a.json, json::parse(R"({"files":[],"total_bytes":0,"keep_days":30})"));

  db::DeletedFile d{.Path = "/a.txt", .Name = "a.txt", .Size = 10, .Mode = 0644, .Mtime = 5, .GDriveID = "gid-a",
                    .MD5Hash = "m", .Blob = "/secret/blob", .DeletedAt = 100};
  ASSERT_TRUE(store_->InsertDeleted(d));
  d.Path = "/b.txt";
  d.Name = "b.txt";
  d.Size = 32;
  d.GDriveID = "";
  d.DeletedAt = 200;
  ASSERT_TRUE(store_->InsertDeleted(d));
  // A POST reaches the list too: its handler does not check the method.
  a = Call("POST", "/api/deleted");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["total_bytes"], 42);
  ASSERT_EQ(a.json["files"].size(), 2u);
  // /b.txt, deleted at 200, comes before /a.txt, deleted at 100; "in_cloud" follows whether the
  // row had a cloud id.
  EXPECT_EQ(a.json["files"][0]["path"], "/b.txt");
  EXPECT_EQ(a.json["files"][0]["in_cloud"], false);
  EXPECT_EQ(a.json["files"][1]["in_cloud"], true);
  // Where the kept copy lies and the cloud's id stay in the daemon.
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
  EXPECT_EQ(a.body.find("gid-a"), std::string::npos);
}

TEST_F(DeletedHandlerTest, RestoreAndPurgeReportEachIdAndAnnounceRestores) {
  // Only id 5 restores, so a batch can show one success beside one failure.
  drive_->onRestore = [](const base::Context&, int64_t id) -> base::Result<db::Node> {
    if (id != 5) return base::Fail("not in Recently Deleted any more");
    db::Node n;
    n.Path = "/back.txt";
    return n;
  };
  drive_->onPurge = [](const base::Context&, int64_t id) -> base::Status {
    if (id == 9) return base::Fail("cloud unreachable");
    if (id == 987654) return base::Fail("not in Recently Deleted any more");
    return {};
  };
  Start();

  // Both ids are asked for in order: 5 comes back as /back.txt and 6 becomes the one error.
  auto a = Call("POST", "/api/deleted/restore", R"({"ids":[5,6]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, json::parse(R"({"restored":["/back.txt"],"errors":["not in Recently Deleted any more"]})"));
  EXPECT_EQ(drive_->RestoreCalls(), (std::vector<int64_t>{5, 6}));
  ASSERT_TRUE(events_->WaitForType("files_changed"));
  auto changed = events_->OfType("files_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Message, "Restored 1 file");
  // One nudge from the one restore that succeeded.
  EXPECT_EQ(tiering_->uploads.load(), 1);

  // Nothing restored: no event, no nudge, still 200.
  a = Call("POST", "/api/deleted/restore", R"({"ids":[6]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["restored"], json::array());
  EXPECT_EQ(tiering_->uploads.load(), 1);

  // Each failure, an id that is not in the list among them, is reported
  // beside the others and not counted.
  a = Call("POST", "/api/deleted/purge", R"({"ids":[7,9,987654,8]})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json,
            json::parse(R"({"purged":2,"errors":["cloud unreachable","not in Recently Deleted any more"]})"));

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // Each of these is refused before the drive is asked; the method is checked first, so a GET gets
  // 405 whatever its body.
  const Case cases[] = {
      {"POST", "/api/deleted/restore", R"({"ids":[]})", 400, "nothing selected"},
      {"POST", "/api/deleted/restore", R"({})", 400, "nothing selected"},
      {"POST", "/api/deleted/restore", R"({"ids":["5"]})", 400, "nothing selected"},
      {"POST", "/api/deleted/purge", "nope", 400, "nothing selected"},
      {"GET", "/api/deleted/restore", "", 405, "POST required"},
      {"GET", "/api/deleted/purge", "", 405, "POST required"},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.json.value("error", ""), c.error) << c.target << " " << c.body;
  }
  // Three calls: 5 and 6 from the first restore and 6 from the second; none of the refused cases
  // reached the drive.
  EXPECT_EQ(drive_->RestoreCalls().size(), 3u);
  EXPECT_EQ(events_->OfType("files_changed").size(), 1u);
}

// With a 20 ms period, three expiries show the run at start plus at least two periodic ones; the
// 30 s deadline only bounds a slow machine.
TEST_F(DeletedHandlerTest, ExpiryRunsAtStartAndThenEveryPeriod) {
  opts_.deletedExpiryPeriod = std::chrono::milliseconds(20);
  Start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (drive_->expiries.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(drive_->expiries.load(), 3);
}

TEST_F(DeletedHandlerTest, ShareMapsMountAndFinderPathsOntoTheDrive) {
  cfg_.ProviderMode = "gdrive";
  // The mount folder's parent is a link; Finder may report the drive's
  // files through where it leads.
  const std::string linked = dir_ + "/linked-home";
  // The mount's parent becomes a link to the home folder, so the canonical home path is a second
  // spelling of the same drive files.
  std::filesystem::create_symlink(home_, linked);
  cfg_.MountPath = linked + "/Halvora";
  const std::string realParent = std::filesystem::canonical(home_).string();
  Start();
  // The drive root gets a cloud id, since the mount folder itself maps to the drive path "/".
  ASSERT_TRUE(store_->SetGDriveID(db::RootInode, "gid-root"));
  MakeNode("/a.txt", "gid-a");
  const std::string mount = cfg_.MountPath;

  struct Case {
    std::string path;
    std::string link;
  };
  // In turn: the mount, the mount with a trailing slash, a file in it, the file under the data
  // volume prefix, the file through the resolved parent, and a plain drive path.
  const Case cases[] = {
      {mount, "gid-root"},
      {mount + "/", "gid-root"},
      {mount + "/a.txt", "gid-a"},
      {"/System/Volumes/Data" + mount + "/a.txt", "gid-a"},
      {realParent + "/Halvora/a.txt", "gid-a"},
      {"/a.txt", "gid-a"},
  };
  for (const Case& c : cases) {
    auto a = Call("POST", "/api/share", json({{"path", c.path}, {"anyone", false}}).dump());
    ASSERT_EQ(a.status, 200) << c.path << ": " << a.body;
    EXPECT_EQ(a.json["link"], "https://drive.example.test/" + c.link) << c.path;
    EXPECT_EQ(a.json["anyone"], false);
  }
  // Shares that are not public leave no activity.
  EXPECT_EQ(ShareActivity(), 0);

  auto a = Call("POST", "/api/share", json({{"path", mount + "/a.txt"}, {"anyone", true}}).dump());
  ASSERT_EQ(a.status, 200);
  // A public share answers with exactly link, name and anyone, and logs one activity row.
  EXPECT_EQ(a.json, json({{"link", "https://drive.example.test/gid-a"}, {"name", "a.txt"}, {"anyone", true}}));
  EXPECT_EQ(ShareActivity(), 1);
  EXPECT_EQ(google_->Calls().back(), "gid-a+anyone");
}

TEST_F(DeletedHandlerTest, ShareRefusals) {
  cfg_.ProviderMode = "gdrive";
  // Every link the provider is asked for fails with this message, which the handler passes on with
  // 502.
  google_->fail = "The user does not have sufficient permissions for this file.";
  Start();
  MakeNode("/a.txt", "gid-a");
  MakeNode("/fresh.txt", "");
  const std::string mount = cfg_.MountPath;
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The /Users/, /Volumes/ and /media/ paths and the one under the home folder's parent are
  // refused as this machine's files; the two ".." paths reach the drive path check and are
  // invalid; /fresh.txt has no cloud id, so it is still uploading.
  const Case cases[] = {
      {R"({"path":""})", 400, "path required"},
      {"nope", 400, "path required"},
      {R"({"path":"/Users/someone/file.txt"})", 400, "only files in your Halvora drive have cloud links"},
      {R"({"path":"/Volumes/USB/file.txt"})", 400, "only files in your Halvora drive have cloud links"},
      {R"({"path":"/media/usb/file.txt"})", 400, "only files in your Halvora drive have cloud links"},
      {json({{"path", home_ + "/Documents/a.txt"}}).dump(), 400, "only files in your Halvora drive have cloud links"},
      {json({{"path", mount + "/../.ssh/id_rsa"}}).dump(), 400, "invalid path"},
      {R"({"path":"/x/../a.txt"})", 400, "invalid path"},
      {R"({"path":"/missing.txt"})", 404, "that file isn\u2019t in your Halvora drive"},
      {R"({"path":"/fresh.txt"})", 409, "fresh.txt is still uploading. Try again in a moment."},
      {R"({"path":"/a.txt","anyone":true})", 502, "The user does not have sufficient permissions for this file."},
  };
  for (const Case& c : cases) {
    auto a = Call("POST", "/api/share", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_EQ(a.json.value("error", ""), c.error) << c.body;
  }
  // Only the /fresh.txt case nudged the upload.
  EXPECT_EQ(tiering_->uploads.load(), 1);
  // The public share that failed logged nothing.
  EXPECT_EQ(ShareActivity(), 0);
  EXPECT_EQ(Call("GET", "/api/share").status, 405);

  // Signed out of Google, a copy kept there waits for the user to connect
  // again; the sandbox, which does not hold it, is never asked.
  google_->SetSignedIn(false);
  // The answer is 412, not the 409 "still moving" answer, and the provider is not asked for a
  // link.
  auto a = Call("POST", "/api/share", R"({"path":"/a.txt"})");
  EXPECT_EQ(a.status, 412);
  EXPECT_EQ(a.json["error"], "connect Google Drive in Setup first");
}

}  // namespace
}  // namespace halvora::server
