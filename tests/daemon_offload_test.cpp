// The Mac offload through the dashboard's API against the real daemon on a
// scratch home, its drive mounted through halvora-mount and the simulated
// cloud slowed down so the batch can be watched: the files end up as links
// into the mounted drive that open the same bytes, the drive's records and
// the cloud agree, and the event stream tells the story in order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/store.h"
#include "gdrive/testing/fake_google.h"
#include "home_files.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;




// The daemon's event stream, gathered on a task of its own until the
// final "offload_batch" event.
class EventLog {
 public:
  explicit EventLog(int port) {
    task_ = std::thread([this, port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(120);
      std::string buf;
      c.Get("/api/events", [&](const char* data, size_t len) {
        connected_ = true;
        buf.append(data, len);
        for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
          std::string frame = buf.substr(0, end);
          buf.erase(0, end + 2);
          if (!frame.starts_with("data: ")) continue;
          json e = json::parse(frame.substr(6), nullptr, false);
          if (e.is_discarded()) continue;
          std::lock_guard l(mu_);
          events_.push_back(e);
          if (e["type"] == "offload_batch" && e.contains("data") && e["data"]["active"] == false) {
            finished_ = true;
            return false;
          }
        }
        return !stop_.load();
      });
    });
  }
  ~EventLog() {
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  bool Connected() const { return connected_.load(); }
  // The batch's last event has arrived.
  bool Finished() const { return finished_.load(); }
  std::vector<json> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::thread task_;
  std::atomic<bool> connected_{false}, finished_{false}, stop_{false};
  std::mutex mu_;
  std::vector<json> events_;
};

class OffloadDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  }
  json WaitIdle() {
    json s;
    Eventually(
        [&] {
          s = d_.Call("GET", "/api/mac/offload/status").json;
          return s.is_object() && s.value("active", true) == false;
        },
        120s);
    return s;
  }

  RunningDaemon d_{"hv-offload-"};
};

TEST_F(OffloadDaemon, BatchMovesTheLargestFilesBehindLinksThatOpenTheSameBytes) {
  const std::string downloads = d_.home_ + "/Downloads";
  ASSERT_TRUE(base::MakeDirs(downloads + "/iso", 0755));
  struct File {
    std::string path;
    std::string data;
  } files[] = {
      {downloads + "/iso/big.iso", Contents(7 * kMiB, 'a')},
      {downloads + "/movie.mp4", Contents(6 * kMiB, 'b')},
      {downloads + "/third.zip", Contents(5 * kMiB + 10, 'c')},
  };
  for (const File& f : files) ASSERT_TRUE(base::WriteFileAtomic(f.path, f.data, 0644));
  // A link among the candidates' folders is never one of them.
  ASSERT_EQ(::symlink(files[2].path.c_str(), (downloads + "/shortcut.zip").c_str()), 0);

  // 4 MiB a second: the two largest take a few seconds to upload.
  ASSERT_TRUE(d_.Start({{"HV_SIM_UPLOAD_BPS", std::to_string(4 * kMiB)}}));
  // On a nearly full build disk the daemon would rightly offload the third
  // file by itself; this test is about the batch alone.
  ASSERT_TRUE(d_.KeepFilesLocal());
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Mount().dump() << "\n" << d_.Log();

  Reply scan = d_.Call("GET", "/api/mac/scan");
  ASSERT_EQ(scan.status, 200);
  EXPECT_EQ(scan.json["total_count"], 3) << scan.body;
  EXPECT_EQ(scan.json["candidates"][0]["path"], files[0].path);

  ASSERT_EQ(d_.Call("POST", "/api/unmount").status, 200);
  Reply unmounted = d_.Call("POST", "/api/mac/offload", "{}");
  EXPECT_EQ(unmounted.status, 412) << unmounted.body;
  ASSERT_EQ(d_.Call("POST", "/api/mount").status, 200);
  ASSERT_TRUE(d_.Mounted());

  EventLog log(d_.port_);
  ASSERT_TRUE(Eventually([&] { return log.Connected(); }));
  Reply started = d_.Call("POST", "/api/mac/offload", R"({"max_files": 2})");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.json["total_files"], 2);
  EXPECT_EQ(started.json["total_bytes"], 13 * kMiB);
  Reply again = d_.Call("POST", "/api/mac/offload", "{}");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.json["error"], "An offload is already running — wait for it to finish.");

  json done = WaitIdle();
  EXPECT_EQ(done["offloaded"], 2) << done.dump() << "\n" << d_.Log();
  EXPECT_EQ(done["stage_message"], "Moved 2 of 2 file(s) to the cloud");
  EXPECT_EQ(done["completed_bytes"], 13 * kMiB);
  EXPECT_FALSE(done.contains("errors")) << done.dump();

  auto store = db::Open(d_.cache_ + "/metadata.db", d_.cache_ + "/blobs");
  ASSERT_TRUE(store) << store.error().message();
  const std::string drivePaths[] = {"/Mac/Downloads/iso/big.iso", "/Mac/Downloads/movie.mp4"};
  for (int i = 0; i < 2; ++i) {
    const File& f = files[i];
    EXPECT_EQ(ReadLink(f.path), d_.mount_ + drivePaths[i]);
    struct stat st;
    EXPECT_NE(::lstat((f.path + ".halvora.link").c_str(), &st), 0);
    auto node = (*store)->GetNodeByPath(drivePaths[i]);
    ASSERT_TRUE(node) << drivePaths[i];
    EXPECT_EQ(node->State, db::StateCloudOnly);
    EXPECT_EQ(node->OriginPath, f.path);
    EXPECT_EQ(node->Size, static_cast<int64_t>(f.data.size()));
    EXPECT_EQ(ReadAll(d_.cache_ + "/simulated-cloud/" + node->GDriveID), f.data) << "the cloud copy";
    // Through the link, the mount and the daemon's download: the same bytes.
    EXPECT_EQ(gdrive::testing::MD5Hex(ReadAll(f.path)), gdrive::testing::MD5Hex(f.data)) << f.path;
  }
  EXPECT_EQ(ReadLink(files[2].path), "<not a link>");
  EXPECT_EQ(ReadAll(files[2].path), files[2].data);

  // Offered again, the moved files are links now and are not offered.
  Reply rescan = d_.Call("GET", "/api/mac/scan");
  EXPECT_EQ(rescan.json["total_count"], 1) << rescan.body;

  // The story of the first file, then the end of the batch. The status says
  // idle before the batch's last event is sent, and the stream is read on
  // a thread of its own.
  ASSERT_TRUE(Eventually([&] { return log.Finished(); })) << json(log.Events()).dump();
  std::vector<std::string> story;
  for (const json& e : log.Events()) {
    std::string type = e["type"];
    if (type != "offload_batch" && type != "offload_stage" && type != "upload" && type != "evict") continue;
    if (type == "upload" && e.value("path", "") != drivePaths[0]) continue;
    std::string step = type + ":" + std::to_string(e.value("progress", 0));
    if (story.empty() || story.back() != step) story.push_back(step);
  }
  ASSERT_GE(story.size(), 6u) << json(story).dump();
  EXPECT_EQ(story[0], "offload_batch:0");
  EXPECT_EQ(story[1], "offload_stage:5");
  size_t at = 2;
  int last = -1;
  for (; at < story.size() && story[at].starts_with("upload:"); ++at) {
    int p = std::stoi(story[at].substr(7));
    EXPECT_GT(p, last) << json(story).dump();
    last = p;
  }
  EXPECT_GE(at, 4u) << "several upload steps: " << json(story).dump();
  EXPECT_EQ(last, 100);
  ASSERT_LT(at + 1, story.size());
  EXPECT_EQ(story[at], "offload_stage:96");
  EXPECT_EQ(story[at + 1], "evict:0");
  EXPECT_EQ(story.back(), "offload_batch:100");
}

// A restore writes into a folder its owner controls: the home's owner
// plants a link at the name of the restore's working copy, pointing at a
// file of root's. Whether the daemon is root's over root's own home or a
// user's over theirs, the planted link is never written through, the root
// file keeps its bytes and mode, and the file comes back as it was, the
// owner's own.

class RestoreThroughNoLink : public OffloadDaemon, public ::testing::WithParamInterface<Identity> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "building another user's home needs root";
    OffloadDaemon::SetUp();
    if (IsSkipped()) return;
    auto v = base::MakeTempDir("hv-root-owned-");
    ASSERT_TRUE(v);
    victimDir_ = *v;
    ASSERT_EQ(::chmod(victimDir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!victimDir_.empty()) (void)base::RemoveAll(victimDir_);
  }
  std::string victimDir_;
};

TEST_P(RestoreThroughNoLink, PlantedLinkAtTheCopyNameIsNeverWrittenThrough) {
  const uid_t kUser = GetParam().daemonAsUser ? 65534 : 0;
  const std::string downloads = d_.home_ + "/Downloads";
  const std::string file = downloads + "/report.bin";
  const std::string data = Contents(6 * kMiB, 'r');
  ASSERT_TRUE(base::MakeDirs(downloads, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(file, data, 0640));
  RunningDaemon::ChownTree(d_.home_, kUser, kUser);
  if (GetParam().daemonAsUser) {
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0 || (fuse.st_mode & 0006) != 0006) {
      GTEST_SKIP() << "/dev/fuse is not open to other users here, so a user's daemon cannot mount";
    }
    d_.RunAs(kUser, kUser);
  }
  const std::string victim = victimDir_ + "/root.conf";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "root's own settings\n", 0644));

  ASSERT_TRUE(d_.Start());
  ASSERT_TRUE(d_.KeepFilesLocal());
  if (!Eventually([&] { return d_.Mounted(); })) {
    FAIL() << d_.Mount().dump() << "\n" << d_.Log();
  }
  Reply started = d_.Call("POST", "/api/mac/offload", json{{"paths", {file}}}.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  json done = WaitIdle();
  ASSERT_EQ(done["offloaded"], 1) << done.dump() << "\n" << d_.Log();
  ASSERT_EQ(ReadLink(file), d_.mount_ + "/Mac/Downloads/report.bin");

  const std::string planted = file + ".halvora.restore";
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), kUser, kUser), 0);

  auto store = db::Open(d_.cache_ + "/metadata.db", d_.cache_ + "/blobs");
  ASSERT_TRUE(store) << store.error().message();
  auto node = (*store)->GetNodeByPath("/Mac/Downloads/report.bin");
  ASSERT_TRUE(node);
  Reply restored = d_.Call("POST", "/api/files/" + std::to_string(node->Inode) + "/restore");
  EXPECT_EQ(restored.status, 200) << restored.body << "\n" << d_.Log();

  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(ReadAll(victim), "root's own settings\n");
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);

  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << ReadLink(file);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(gdrive::testing::MD5Hex(ReadAll(file)), gdrive::testing::MD5Hex(data));
  EXPECT_NE(::lstat(planted.c_str(), &st), 0) << "the working copy's name is left over";
}

INSTANTIATE_TEST_SUITE_P(Daemon, RestoreThroughNoLink,
                         ::testing::Values(Identity{"RootOverItsOwnHome", false}, Identity{"AsTheUser", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The drive moves, first by the settings, then by a restart with another
// -mount: every link an offload left follows it and opens its file through
// the drive at the new place, and a shortcut the user made into the drive
// stays exactly as the user made it.
TEST_F(OffloadDaemon, LinksFollowTheDriveWhereverItMoves) {
  struct File {
    std::string path, drivePath, data;
  } files[] = {
      {d_.home_ + "/Documents/report.pdf", "/Mac/Documents/report.pdf", Contents(6 * kMiB, 'd')},
      {d_.home_ + "/Desktop/film/cut.mkv", "/Mac/Desktop/film/cut.mkv", Contents(5 * kMiB + 7, 'k')},
  };
  json paths = json::array();
  for (const File& f : files) {
    ASSERT_TRUE(base::MakeDirs(f.path.substr(0, f.path.rfind('/')), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(f.path, f.data, 0644));
    paths.push_back(f.path);
  }
  ASSERT_TRUE(d_.Start());
  ASSERT_TRUE(d_.KeepFilesLocal());
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Mount().dump() << "\n" << d_.Log();
  Reply started = d_.Call("POST", "/api/mac/offload", json{{"paths", paths}}.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  json done = WaitIdle();
  ASSERT_EQ(done["offloaded"], 2) << done.dump() << "\n" << d_.Log();
  for (const File& f : files) ASSERT_EQ(ReadLink(f.path), d_.mount_ + f.drivePath);
  const std::string shortcut = d_.home_ + "/Desktop/report shortcut";
  const std::string shortcutTarget = d_.mount_ + files[0].drivePath;
  ASSERT_EQ(::symlink(shortcutTarget.c_str(), shortcut.c_str()), 0);

  auto opensThrough = [&](const std::string& mount) {
    ASSERT_TRUE(Eventually([&] { return d_.Mounted() && MountCountAt(mount) == 1; })) << d_.Log();
    for (const File& f : files) {
      EXPECT_EQ(ReadLink(f.path), mount + f.drivePath);
      EXPECT_EQ(gdrive::testing::MD5Hex(ReadAll(f.path)), gdrive::testing::MD5Hex(f.data)) << f.path;
      struct stat st;
      EXPECT_NE(::lstat((f.path + ".halvora.link").c_str(), &st), 0) << "a working link is left over";
    }
    EXPECT_EQ(ReadLink(shortcut), shortcutTarget) << "the user's own link was changed";
  };

  ASSERT_EQ(d_.Call("POST", "/api/unmount").status, 200);
  const std::string moved = d_.root_ + "/moved";
  Reply put = d_.Call("PUT", "/api/settings", json{{"mount_path", moved}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  for (const File& f : files) EXPECT_EQ(ReadLink(f.path), moved + f.drivePath) << "re-pointed before the answer";
  EXPECT_NE(d_.Log().find("Re-pointed 2 offloaded links to " + moved), std::string::npos) << d_.Log();
  ASSERT_EQ(d_.Call("POST", "/api/mount").status, 200) << d_.Log();
  opensThrough(moved);

  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
  d_.mount_ = d_.root_ + "/third";
  ASSERT_TRUE(d_.Start());
  EXPECT_NE(d_.Log().find("Re-pointed 2 offloaded links to " + d_.mount_), std::string::npos) << d_.Log();
  opensThrough(d_.mount_);

  // The same place again moves nothing and says nothing.
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
  ASSERT_TRUE(d_.Start());
  EXPECT_EQ(d_.Log().find("Re-pointed"), std::string::npos) << d_.Log();
}

}  // namespace
}  // namespace halvora::testing
