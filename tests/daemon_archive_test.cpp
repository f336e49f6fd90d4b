// A project archived to Google (the fake server) and restored through the
// running daemon: the dashboard's routes, the engine and the drive's own
// checked download together.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <map>

#include "gdrive/testing/fake_google.h"
#include "fake_google_env.h"
#include "home_files.h"
#include "running_daemon.h"
#include "walk/testing/tree.h"
#include "walk/walk.h"

namespace halvora::testing {
namespace {

using nlohmann::json;

// Kind, mode, mtime and contents of every entry below root.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  walk::Walk(root, {}, [&](const walk::Entry& e) {
    if (e.depth == 0) return walk::Action::kContinue;
    std::string d = std::to_string(e.st.st_mode) + " t" + std::to_string(e.st.st_mtim.tv_sec);
    if (e.IsSymlink()) {
      char buf[4096];
      ssize_t n = ::readlinkat(e.dir_fd, e.name.c_str(), buf, sizeof buf);
      d = "link->" + std::string(buf, n > 0 ? n : 0);
    } else if (!e.IsDir()) {
      d += " " + base::ReadFile(e.path).value_or("<unreadable>");
    }
    out[e.path.substr(root.size() + 1)] = d;
    return walk::Action::kContinue;
  });
  return out;
}

json WaitJob(const RunningDaemon& d) {
  json job;
  EXPECT_TRUE(Eventually([&] {
    job = d.Call("GET", "/api/dev/job").json;
    return job.is_object() && job["active"] == false;
  }, std::chrono::seconds(90)))
      << job.dump();
  return job;
}

// Starts d on the fake Google and signs in as a user would: the client
// file found in Downloads, the consent given.
::testing::AssertionResult StartSignedIn(RunningDaemon& d, gdrive::testing::FakeGoogle& fake) {
  if (auto started = d.Start(FakeGoogleEnv(fake, /*with_client=*/false), false);
      !started) {
    return started;
  }
  if (auto kept = d.KeepFilesLocal(); !kept) return kept;
  if (!base::MakeDirs(d.home_ + "/Downloads", 0755)) return ::testing::AssertionFailure() << "no Downloads";
  {
    std::ofstream f(d.home_ + "/Downloads/client_secret_1.json");
    f << fake.ClientFile();
  }
  if (d.Call("POST", "/api/oauth/auto-detect").status != 200) return ::testing::AssertionFailure() << "auto-detect";
  Reply start = d.Call("GET", "/api/oauth/start");
  if (start.status != 200) return ::testing::AssertionFailure() << start.body;
  std::string callback = fake.Consent(start.json.value("auth_url", ""));
  const std::string prefix = "http://" + d.Addr();
  if (!callback.starts_with(prefix)) return ::testing::AssertionFailure() << callback;
  Reply signedIn = d.Call("GET", callback.substr(prefix.size()));
  if (signedIn.status != 200) return ::testing::AssertionFailure() << signedIn.body << d.Log();
  if (d.Status()["active_provider"] != "gdrive") return ::testing::AssertionFailure() << d.Status().dump();
  return ::testing::AssertionSuccess();
}

// The developer scan, started and waited for (the archive takes only a
// project of the latest scan).
json ScanDone(const RunningDaemon& d) {
  json scan;
  EXPECT_TRUE(Eventually([&] {
    scan = d.Call("GET", "/api/dev/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>() && scan["result"].is_object();
  }, std::chrono::seconds(60))) << scan.dump();
  return scan;
}

// The archive needs room for itself in the cache's volume; on a nearly
// full disk the refusal is what the user gets.
bool Roomy(const RunningDaemon& d) {
  struct statvfs vfs {};
  return ::statvfs(d.cache_.c_str(), &vfs) == 0 &&
         static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize > (uint64_t{1} << 30);
}

TEST(DaemonArchive, ProjectGoesToGoogleAndComesBackExactly) {
  gdrive::testing::FakeGoogle fake;
  RunningDaemon d("hv-archive-");
  const std::string project = d.home_ + "/Projects/web";
  walk::testing::File(project + "/package.json", "{\"name\":\"web\"}");
  walk::testing::File(project + "/node_modules/dep/index.js", "module.exports = 1\n");
  walk::testing::File(project + "/src/app.js", "console.log('app')\n");
  ASSERT_EQ(::symlink("src/app.js", (project + "/main.js").c_str()), 0);
  struct timeval old[2] = {{1200000000, 0}, {1200000000, 0}};
  for (const char* f : {"/src/app.js", "/src", "/package.json"}) ::utimes((project + f).c_str(), old);
  auto want = Tree(project);
  for (auto it = want.begin(); it != want.end();) {
    it = it->first.starts_with("node_modules") ? want.erase(it) : std::next(it);
  }

  ASSERT_TRUE(StartSignedIn(d, fake));
  json scan = ScanDone(d);
  ASSERT_EQ(scan["result"]["projects"].size(), 1u) << scan.dump();

  const bool roomy = Roomy(d);

  Reply archive = d.Call("POST", "/api/dev/archive", json{{"project_path", project}}.dump());
  ASSERT_EQ(archive.status, 202) << archive.body;
  json job = WaitJob(d);
  if (!roomy) {
    EXPECT_TRUE(job.value("error", "").starts_with("not enough free space")) << job.dump();
    return;
  }
  ASSERT_FALSE(job.contains("error")) << job.dump() << d.Log();
  EXPECT_EQ(job["progress"], 100);
  EXPECT_EQ(job["message"], "Archived project web to the cloud (0 MB) and removed it from this computer");
  struct stat st;
  EXPECT_NE(::lstat(project.c_str(), &st), 0) << "the local folder went";

  json archives = d.Call("GET", "/api/dev/archives").json;
  ASSERT_EQ(archives.size(), 1u) << archives.dump();
  EXPECT_TRUE(archives[0]["path"].get<std::string>().starts_with("/Archive/Projects/web-"));
  EXPECT_EQ(archives[0]["state"], "CLOUD_ONLY");

  Reply restore = d.Call("POST", "/api/dev/restore", json{{"inode", archives[0]["inode"]}}.dump());
  ASSERT_EQ(restore.status, 202) << restore.body;
  EXPECT_EQ(restore.json["project"], "web");
  job = WaitJob(d);
  ASSERT_FALSE(job.contains("error")) << job.dump() << d.Log();
  EXPECT_EQ(job["message"], "Restored web");
  EXPECT_EQ(Tree(project), want);
  EXPECT_EQ(d.Call("GET", "/api/dev/archives").json[0]["state"], "CLOUD_ONLY");
}

// A pipe cannot travel in the archive and a file with two names must not
// come back as two files: the archive's answer and the activity log name
// the pipe, and the restored pair is one file again.
TEST(DaemonArchive, HardLinksComeBackAsOneFileAndTheLeftOutPipeIsNamed) {
  gdrive::testing::FakeGoogle fake;
  RunningDaemon d("hv-archive-links-");
  const std::string project = d.home_ + "/Projects/tool";
  walk::testing::File(project + "/package.json", "{\"name\":\"tool\"}");
  walk::testing::File(project + "/src/main.js", "console.log('main')\n");
  ASSERT_EQ(::link((project + "/src/main.js").c_str(), (project + "/src/copy.js").c_str()), 0);
  ASSERT_EQ(::mkfifo((project + "/src/pipe").c_str(), 0644), 0);

  ASSERT_TRUE(StartSignedIn(d, fake));
  // Only the fixed margin decides here, however full the build disk is.
  ASSERT_EQ(d.Call("PUT", "/api/settings", R"({"min_free_disk_percent": 1})").status, 200);
  json scan = ScanDone(d);
  ASSERT_EQ(scan["result"]["projects"].size(), 1u) << scan.dump();
  if (!Roomy(d)) GTEST_SKIP() << "the build disk has no room for the archive";

  ASSERT_EQ(d.Call("POST", "/api/dev/archive", json{{"project_path", project}}.dump()).status, 202);
  json job = WaitJob(d);
  ASSERT_FALSE(job.contains("error")) << job.dump() << d.Log();
  const std::string archived =
      "Archived project tool to the cloud (0 MB) and removed it from this computer; 1 entry not archived: "
      "src/pipe (FIFO)";
  EXPECT_EQ(job["message"], archived);
  EXPECT_EQ(job["skipped"], json::parse(R"([{"path":"src/pipe","reason":"FIFO"}])")) << job.dump();
  bool logged = false;
  for (const json& a : d.Call("GET", "/api/activity").json) logged = logged || a.value("message", "") == archived;
  EXPECT_TRUE(logged) << d.Call("GET", "/api/activity").body;

  json archives = d.Call("GET", "/api/dev/archives").json;
  ASSERT_EQ(archives.size(), 1u) << archives.dump();
  ASSERT_EQ(d.Call("POST", "/api/dev/restore", json{{"inode", archives[0]["inode"]}}.dump()).status, 202);
  job = WaitJob(d);
  ASSERT_FALSE(job.contains("error")) << job.dump() << d.Log();
  EXPECT_EQ(job["message"], "Restored tool");
  EXPECT_FALSE(job.contains("skipped")) << job.dump();
  struct stat first {};
  struct stat second {};
  ASSERT_EQ(::lstat((project + "/src/main.js").c_str(), &first), 0);
  ASSERT_EQ(::lstat((project + "/src/copy.js").c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(first.st_nlink, 2u);
  EXPECT_EQ(base::ReadFile(project + "/src/copy.js").value_or(""), "console.log('main')\n");
  EXPECT_NE(::lstat((project + "/src/pipe").c_str(), &second), 0);
}

// A restore into a home its user controls, by the user's own daemon (root's
// daemon does not start over another user's home). The user can swap the
// project's parent folder for a link to a folder of root's: nothing is
// unpacked there (the user's daemon cannot write there). A file system too
// small for what the archive unpacks to is refused before anything is
// written. With room and no link, the project
// comes back as its owner's own.

class RestoreIntoTheOwnersTree : public ::testing::TestWithParam<Identity> {};

TEST_P(RestoreIntoTheOwnersTree, NoLinkOfTheUsersIsPassedAndTheRoomIsCheckedFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's home and a small file system need root";
  constexpr uid_t kUser = 65534;
  gdrive::testing::FakeGoogle fake;
  RunningDaemon d("hv-archive-owner-");
  const std::string projects = d.home_ + "/Projects";
  const std::string project = projects + "/web";
  walk::testing::File(project + "/package.json", "{\"name\":\"web\"}");
  walk::testing::File(project + "/src/app.js", "console.log('app')\n");
  // 40 MiB of zeros packs into a few dozen kilobytes.
  ASSERT_TRUE(base::MakeDirs(project + "/data", 0755));
  {
    std::ofstream f(project + "/data/zeros.bin");
    f << std::string(40 << 20, '\0');
  }
  RunningDaemon::ChownTree(d.home_, kUser, kUser);
  if (GetParam().daemonAsUser) d.RunAs(kUser, kUser);
  auto v = base::MakeTempDir("hv-root-owned-");
  ASSERT_TRUE(v);
  const std::string rootDir = *v;
  struct Cleanup {
    std::string dir, mountPoint;
    ~Cleanup() {
      if (!mountPoint.empty()) (void)::umount2(mountPoint.c_str(), MNT_DETACH);
      (void)base::RemoveAll(dir);
    }
  } cleanup{rootDir, ""};
  ASSERT_EQ(::chmod(rootDir.c_str(), 0755), 0);

  ASSERT_TRUE(StartSignedIn(d, fake));
  ScanDone(d);
  if (!Roomy(d)) GTEST_SKIP() << "the build disk has no room for the archive";
  Reply archive = d.Call("POST", "/api/dev/archive", json{{"project_path", project}}.dump());
  ASSERT_EQ(archive.status, 202) << archive.body;
  json job = WaitJob(d);
  ASSERT_FALSE(job.contains("error")) << job.dump() << d.Log();
  json archives = d.Call("GET", "/api/dev/archives").json;
  ASSERT_EQ(archives.size(), 1u) << archives.dump();
  const std::string body = json{{"inode", archives[0]["inode"]}}.dump();
  struct stat st;

  // Projects swapped for a link to root's folder.
  ASSERT_EQ(::rename(projects.c_str(), (projects + ".real").c_str()), 0);
  ASSERT_EQ(::symlink(rootDir.c_str(), projects.c_str()), 0);
  ASSERT_EQ(::lchown(projects.c_str(), kUser, kUser), 0);
  ASSERT_EQ(d.Call("POST", "/api/dev/restore", body).status, 202);
  job = WaitJob(d);
  if (GetParam().daemonAsUser) {
    EXPECT_TRUE(job.value("error", "").starts_with("unpack failed: ")) << job.dump();
  } else {
    EXPECT_NE(job.value("error", "").find("is a link another user made"), std::string::npos) << job.dump();
  }
  EXPECT_NE(::lstat((rootDir + "/web").c_str(), &st), 0) << "unpacked into root's folder";
  EXPECT_NE(::lstat((rootDir + "/web.halvora-restoring").c_str(), &st), 0);
  ASSERT_EQ(::unlink(projects.c_str()), 0);
  ASSERT_EQ(::rename((projects + ".real").c_str(), projects.c_str()), 0);

  // 16 MiB of room for 40 MiB of contents.
  ASSERT_EQ(::mount("tmpfs", projects.c_str(), "tmpfs", 0, "size=16m,mode=0755"), 0) << std::strerror(errno);
  cleanup.mountPoint = projects;
  ASSERT_EQ(::chown(projects.c_str(), kUser, kUser), 0);
  ASSERT_EQ(d.Call("POST", "/api/dev/restore", body).status, 202);
  job = WaitJob(d);
  EXPECT_TRUE(job.value("error", "").starts_with("unpack failed: ")) << job.dump();
  EXPECT_NE(job.value("error", "").find("but only 16 MB is free for " + project), std::string::npos) << job.dump();
  struct statvfs small {};
  ASSERT_EQ(::statvfs(projects.c_str(), &small), 0);
  EXPECT_EQ(small.f_bfree, small.f_blocks) << "something was written before the refusal";
  EXPECT_NE(::lstat(project.c_str(), &st), 0);
  ASSERT_EQ(::umount2(projects.c_str(), 0), 0);
  cleanup.mountPoint.clear();

  ASSERT_EQ(d.Call("POST", "/api/dev/restore", body).status, 202);
  job = WaitJob(d);
  ASSERT_FALSE(job.contains("error")) << job.dump() << d.Log();
  EXPECT_EQ(base::ReadFile(project + "/src/app.js").value_or(""), "console.log('app')\n");
  for (const char* p : {"", "/src", "/src/app.js", "/data/zeros.bin", "/package.json"}) {
    ASSERT_EQ(::lstat((project + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << project + p << " belongs to root";
  }
}

// A disk below the eviction floor still takes back a small project: the
// restore keeps 512 MiB free after what it unpacks, as building the archive
// does, and no more. The project comes back onto a 600 MiB file system,
// part of it filled, with the floor at its highest (94 %).
TEST(DaemonArchive, RestoreBelowTheEvictionFloorKeepsOnlyItsMargin) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system needs root";
  gdrive::testing::FakeGoogle fake;
  RunningDaemon d("hv-archive-floor-");
  const std::string projects = d.home_ + "/Projects";
  const std::string project = projects + "/tool";
  walk::testing::File(project + "/package.json", "{\"name\":\"tool\"}");
  walk::testing::File(project + "/src/main.js", "console.log('tool')\n");
  ASSERT_TRUE(StartSignedIn(d, fake));
  ScanDone(d);
  if (!Roomy(d)) GTEST_SKIP() << "the build disk has no room for the archive";
  Reply archive = d.Call("POST", "/api/dev/archive", json{{"project_path", project}}.dump());
  ASSERT_EQ(archive.status, 202) << archive.body;
  json job = WaitJob(d);
  ASSERT_FALSE(job.contains("error")) << job.dump() << d.Log();
  json archives = d.Call("GET", "/api/dev/archives").json;
  ASSERT_EQ(archives.size(), 1u) << archives.dump();
  const std::string body = json{{"inode", archives[0]["inode"]}}.dump();
  Reply floor = d.Call("PUT", "/api/settings", R"({"min_free_disk_percent": 94})");
  ASSERT_EQ(floor.status, 200) << floor.body;

  struct Case {
    const char* name;
    int filledMiB;  // of 600: free falls below the floor's 564 MiB either way
    bool restored;
  };
  const Case cases[] = {
      {"the margin short", 100, false},
      {"the margin to spare", 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mount("tmpfs", projects.c_str(), "tmpfs", 0, "size=600m,mode=0755"), 0) << std::strerror(errno);
    struct Unmount {
      std::string at;
      ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
    } unmount{projects};
    {
      std::ofstream f(projects + "/filler.bin", std::ios::binary);
      const std::string mib(1 << 20, 'x');
      for (int i = 0; i < c.filledMiB; ++i) f << mib;
      ASSERT_TRUE(f.good());
    }
    ASSERT_EQ(d.Call("POST", "/api/dev/restore", body).status, 202);
    job = WaitJob(d);
    if (c.restored) {
      EXPECT_FALSE(job.contains("error")) << job.dump() << d.Log();
      EXPECT_EQ(base::ReadFile(project + "/src/main.js").value_or(""), "console.log('tool')\n");
    } else {
      EXPECT_NE(job.value("error", "").find("512 MB must stay free after it"), std::string::npos) << job.dump();
      struct stat st;
      EXPECT_NE(::lstat(project.c_str(), &st), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DaemonArchive, RestoreIntoTheOwnersTree,
                         ::testing::Values(Identity{"AsTheUser", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvora::testing
