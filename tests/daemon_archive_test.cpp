// A project archived to Google (the fake server) and restored through the
// running daemon: the dashboard's routes, the engine and the drive's own
// checked download together.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/time.h>

#include <fstream>
#include <map>

#include "gdrive/testing/fake_google.h"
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

  gdrive::GoogleSettings g = fake.Settings();
  ASSERT_TRUE(d.Start({{"HALVORA_GOOGLE_AUTH_URL", g.AuthURL},
                       {"HALVORA_GOOGLE_TOKEN_URL", g.TokenURL},
                       {"HALVORA_GOOGLE_API_BASE", g.APIBase},
                       {"HALVORA_GOOGLE_UPLOAD_BASE", g.UploadBase},
                       {"HALVORA_GOOGLE_DRIVE_WEB_BASE", g.DriveWebBase},
                       {"HALVORA_GOOGLE_CONSOLE_BASE", g.ConsoleBase},
                       {"HALVORA_GOOGLE_CONSOLE_DRIVE_API_PAGE", g.ConsoleDriveAPIPage}},
                      false));
  ASSERT_TRUE(d.KeepFilesLocal());

  // Signed in as a user would be: the client file found, the consent given.
  ASSERT_TRUE(base::MakeDirs(d.home_ + "/Downloads", 0755));
  {
    std::ofstream f(d.home_ + "/Downloads/client_secret_1.json");
    f << fake.ClientFile();
  }
  ASSERT_EQ(d.Call("POST", "/api/oauth/auto-detect").status, 200);
  Reply start = d.Call("GET", "/api/oauth/start");
  ASSERT_EQ(start.status, 200) << start.body;
  std::string callback = fake.Consent(start.json.value("auth_url", ""));
  const std::string prefix = "http://" + d.Addr();
  ASSERT_TRUE(callback.starts_with(prefix)) << callback;
  Reply signedIn = d.Call("GET", callback.substr(prefix.size()));
  ASSERT_EQ(signedIn.status, 200) << signedIn.body << d.Log();
  ASSERT_EQ(d.Status()["active_provider"], "gdrive");

  json scan;
  ASSERT_TRUE(Eventually([&] {
    scan = d.Call("GET", "/api/dev/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>() && scan["result"].is_object();
  }, std::chrono::seconds(60)));
  ASSERT_EQ(scan["result"]["projects"].size(), 1u) << scan.dump();

  // The archive needs room for itself in the cache's volume; on a nearly
  // full disk the refusal is what the user gets.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(d.cache_.c_str(), &vfs), 0);
  const bool roomy = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize > (uint64_t{1} << 30);

  Reply archive = d.Call("POST", "/api/dev/archive", json{{"project_path", project}}.dump());
  ASSERT_EQ(archive.status, 202) << archive.body;
  json job = WaitJob(d);
  if (!roomy) {
    EXPECT_TRUE(job.value("error", "").starts_with("not enough free space")) << job.dump();
    return;
  }
  ASSERT_FALSE(job.contains("error")) << job.dump() << d.Log();
  EXPECT_EQ(job["progress"], 100);
  EXPECT_EQ(job["message"], "Archived project web to the cloud (0 MB) and removed it from this Mac");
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

}  // namespace
}  // namespace halvora::testing
