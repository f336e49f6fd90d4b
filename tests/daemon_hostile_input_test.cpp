// Input a user's own programs or another web site can send the real daemon:
// settings that break their rules, names too long for the drive,
// search text that looks like a pattern, requests from another site's
// frames and links, and methods a route does not take. Each is refused with
// its reason and changes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cmdrun/runner.h"
#include "running_daemon.h"
#include "server/testing/raw_client.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using server::testing::RawClient;
using namespace std::chrono_literals;

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    opener_ = d_.root_ + "/opener.log";
    const std::string script = d_.root_ + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << opener_ << "\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    env_ = {{"HV_TOOL_PATH", "xdg-open=" + script}};
  }

  // One request with the given extra header lines; the raw answer.
  std::string Raw(const std::string& method, const std::string& path, const std::string& headers = "",
                  std::chrono::milliseconds wait = 3s) {
    RawClient c(d_.port_);
    EXPECT_TRUE(c.Send(method + " " + path + " HTTP/1.1\r\nHost: " + d_.Addr() +
                       "\r\nConnection: close\r\n" + headers + "\r\n"));
    (void)c.ReadToEnd(wait);
    return c.received();
  }

  std::string OpenerRuns() const { return ReadAll(opener_); }

  RunningDaemon d_{"hv-hostile-"};
  std::map<std::string, std::string> env_;
  std::string opener_;
};

// PUT /api/settings names the rule a value breaks and keeps nothing of the
// body; only a valid change is taken.
TEST_F(HostileInput, SettingsThatBreakARuleAre400AndChangeNothing) {
  ASSERT_TRUE(d_.Start(env_, false));
  const std::string home = d_.home_;
  ASSERT_TRUE(base::MakeDirs(home + "/Movies", 0755));
  ASSERT_EQ(::symlink("/usr", (home + "/usr-link").c_str()), 0);
  const json before = d_.Call("GET", "/api/settings").json;
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"watched_folders": ["/"]})", "watched_folders: / is not inside the home folder"},
      {R"({"watched_folders": ["../.."]})", "watched_folders: ../.. is not an absolute path"},
      {R"({"watched_folders": ["/usr"]})", "watched_folders: /usr is not inside the home folder"},
      {R"({"watched_folders": ["~/Movies", "~/usr-link"]})", "watched_folders: ~/usr-link is not inside the home folder"},
      {R"({"watched_folders": ["~/Nowhere"]})", "watched_folders: ~/Nowhere is not an existing folder"},
      {R"({"gdrive_root_folder": "a/b/../../..", "stale_days": 9})", "gdrive_root_folder must be a plain folder name"},
      {R"({"stale_days": 0})", "stale_days must be a whole number from 1 to 36500"},
      {R"({"stale_days": 100000})", "stale_days must be a whole number from 1 to 36500"},
      {R"({"min_free_disk_percent": 200})", "min_free_disk_percent must be a whole number from 1 to 94"},
      {R"({"cache_cap_gb": 0})", "cache_cap_gb must be a whole number from 1 to 1048576"},
      {R"({"min_offload_size_mb": -5})", "min_offload_size_mb must be a whole number from 1 to 1073741824"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = d_.Call("PUT", "/api/settings", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.json.value("error", "").find(c.error), std::string::npos) << r.body;
  }
  EXPECT_EQ(d_.Call("GET", "/api/settings").json, before) << "no refused body changed anything";

  Reply ok = d_.Call("PUT", "/api/settings", R"({"watched_folders": ["~/Movies"], "gdrive_root_folder": "Mine"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["watched_folders"], json({"~/Movies"}));
  EXPECT_EQ(ok.json["gdrive_root_folder"], "Mine");
}

// Names past 255 bytes are refused by the API's folder and upload routes and
// by the drive's own create and rename, so every folder still lists through
// the mounted drive; a path is kept however deep its folders go, as on a
// local disk.
TEST_F(HostileInput, NamesPastTheLimitAreRefusedDeepPathsKeptAndEveryFolderStillLists) {
  if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  ASSERT_TRUE(d_.Start(env_));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();

  const std::string huge(5000, 'h');
  Reply mk = d_.Call("POST", "/api/files/mkdir", json({{"parent_path", "/"}, {"name", huge}}).dump());
  EXPECT_EQ(mk.status, 400) << mk.body.substr(0, 200);
  EXPECT_EQ(mk.json["error"], "invalid folder name: name longer than 255 bytes");
  EXPECT_EQ(d_.Call("POST", "/api/files/mkdir", json({{"parent_path", "/"}, {"name", std::string(255, 'k')}}).dump()).status,
            201)
      << "255 bytes is a name";
  auto up = httplib::Client("127.0.0.1", d_.port_)
                .Post("/api/files/upload", httplib::MultipartFormDataItems{{"files", "x", huge, ""}});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 400) << up->body.substr(0, 200);
  EXPECT_EQ(json::parse(up->body)["failed"][0]["error"], "name longer than 255 bytes");

  // The drive's root lists, through the kernel, with what was allowed.
  auto ls = cmdrun::SystemRunner().Run({.argv = {"ls", "-a", d_.mount_}, .timeout = 20s});
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->exit_code, 0) << ls->err;
  EXPECT_NE(ls->out.find(std::string(255, 'k')), std::string::npos);
  EXPECT_EQ(ls->out.find(huge.substr(0, 300)), std::string::npos);

  // Twenty levels of 200-byte names make a drive path of 4,020 bytes,
  // built one level at a time through the mount (no path handed to the
  // kernel is long); below it the paths pass 4,096 bytes.
  const std::string level(200, 'd');
  int fd = ::open(d_.mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int root = ::dup(fd);
  int nineteen = -1;
  for (int depth = 0; depth < 20; ++depth) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0) << depth << ": " << std::strerror(errno);
    int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << std::strerror(errno);
    if (depth == 18) nineteen = ::dup(next);
    ::close(fd);
    fd = next;
  }
  // The next level passes 4,096 bytes: by mkdir, create and the API.
  const std::string over(100, 'x');
  EXPECT_EQ(::mkdirat(fd, over.c_str(), 0755), 0) << std::strerror(errno);
  int created = ::openat(fd, (over + ".txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(created, 0) << std::strerror(errno);
  if (created >= 0) ::close(created);
  std::string deep = "/" + level;
  for (int i = 1; i < 20; ++i) deep += "/" + level;
  Reply api = d_.Call("POST", "/api/files/mkdir", json({{"parent_path", deep}, {"name", "api-" + over}}).dump());
  EXPECT_EQ(api.status, 201) << api.body.substr(0, 300);

  // A rename that carries a folder's contents past 4,096 bytes moves it
  // whole, and so does one whose own target lies there.
  ASSERT_EQ(::mkdirat(root, "mover", 0755), 0);
  ASSERT_EQ(::mkdirat(root, ("mover/" + std::string(200, 'c')).c_str(), 0755), 0);
  const std::string moved(100, 'm');
  EXPECT_EQ(::renameat(root, "mover", nineteen, moved.c_str()), 0) << std::strerror(errno);
  struct stat st {};
  EXPECT_EQ(::fstatat(nineteen, (moved + "/" + std::string(200, 'c')).c_str(), &st, 0), 0) << "the folder moved whole";
  EXPECT_EQ(::fstatat(root, "mover", &st, AT_SYMLINK_NOFOLLOW), -1);
  ASSERT_EQ(::mkdirat(root, "file-dir", 0755), 0);
  EXPECT_EQ(::renameat(root, "file-dir", fd, "moved-dir"), 0) << std::strerror(errno);
  // The API lists the deepest folder as the drive does.
  struct stat bottom {};
  ASSERT_EQ(::fstat(fd, &bottom), 0);
  Reply listed = d_.Call("GET", "/api/files?inode=" + std::to_string(bottom.st_ino));
  ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
  std::set<std::string> names;
  for (const auto& n : listed.json["nodes"]) names.insert(n.value("name", ""));
  EXPECT_EQ(names, (std::set<std::string>{over, over + ".txt", "api-" + over, "moved-dir"}));
  ::close(fd);
  ::close(nineteen);
  ::close(root);

  // find walks by descriptors, so no path it opens is long: every folder
  // lists, the deepest included.
  auto find = cmdrun::SystemRunner().Run({.argv = {"find", d_.mount_}, .timeout = 30s});
  ASSERT_TRUE(find);
  EXPECT_EQ(find->exit_code, 0) << find->err.substr(0, 500);
  EXPECT_NE(find->out.find("/" + over + ".txt\n"), std::string::npos);
  EXPECT_NE(find->out.find("/" + moved + "/" + std::string(200, 'c') + "\n"), std::string::npos);
}

// Search text is text: "%" and "_" match only themselves.
TEST_F(HostileInput, SearchTakesPercentAndUnderscoreLiterally) {
  ASSERT_TRUE(d_.Start(env_, false));
  httplib::Client c("127.0.0.1", d_.port_);
  auto up = c.Post("/api/files/upload", httplib::MultipartFormDataItems{{"files", "1", "50%_off.txt", ""},
                                                                         {"files", "2", "plain.txt", ""},
                                                                         {"files", "3", "a_b.txt", ""},
                                                                         {"files", "4", "axb.txt", ""}});
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 201) << up->body;
  auto names = [&](const std::string& q) {
    std::vector<std::string> out;
    const Reply r = d_.Call("GET", "/api/files?q=" + q);
    for (const auto& n : r.json["nodes"]) out.push_back(n["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names("%25"), (std::vector<std::string>{"50%_off.txt"}));
  EXPECT_EQ(names("_"), (std::vector<std::string>{"50%_off.txt", "a_b.txt"}));
  EXPECT_EQ(names("a_b"), (std::vector<std::string>{"a_b.txt"}));
  EXPECT_EQ(names("%25_"), (std::vector<std::string>{"50%_off.txt"}));
  EXPECT_EQ(names("txt"), (std::vector<std::string>{"50%_off.txt", "a_b.txt", "axb.txt", "plain.txt"}));
}

// No page of the dashboard can be framed by another site, and another
// site's frames and links reach only the page itself and the sign-in
// callback: a framed GET no longer starts the opener or cancels a
// reinstall. Routes that change state take only their method, and any
// other method is answered at once.
TEST_F(HostileInput, AnotherSiteCanNeitherFrameThePageNorReachItsActions) {
  ASSERT_TRUE(d_.Start(env_, false));
  std::string page = Raw("GET", "/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 300);
  EXPECT_NE(page.find("X-Frame-Options: DENY\r\n"), std::string::npos) << page.substr(0, 600);
  EXPECT_NE(page.find("Content-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos) << page.substr(0, 600);

  const std::string framed =
      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n";
  const std::string linked =
      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  for (const char* path : {"/api/open-finder", "/api/dev/rebuild/cancel", "/api/files/download?inode=1",
                           "/api/status", "/api/oauth/start", "/assets/x.js"}) {
    for (const std::string& how : {framed, linked}) {
      std::string r = Raw("GET", path, how);
      EXPECT_TRUE(r.starts_with("HTTP/1.1 403")) << path << "\n" << r.substr(0, 300);
    }
  }
  // The page itself and the return from Google's sign-in still open.
  EXPECT_TRUE(Raw("GET", "/?tab=drive", linked).starts_with("HTTP/1.1 200"));
  std::string callback = Raw("GET", "/api/oauth/callback?state=x&code=y", linked);
  EXPECT_FALSE(callback.starts_with("HTTP/1.1 403")) << callback.substr(0, 300);

  // Without any fetch metadata (curl, the desktop app) a GET of an action
  // is the wrong method, not the action.
  std::string get = Raw("GET", "/api/open-finder");
  EXPECT_TRUE(get.starts_with("HTTP/1.1 405")) << get.substr(0, 300);
  EXPECT_NE(get.find(R"({"error":"POST required"})"), std::string::npos);
  EXPECT_TRUE(Raw("GET", "/api/dev/rebuild/cancel").starts_with("HTTP/1.1 405"));
  EXPECT_EQ(OpenerRuns(), "") << "the opener never started";
  Reply open = d_.Call("POST", "/api/open-finder");
  EXPECT_EQ(open.status, 200) << open.body;
  EXPECT_TRUE(Eventually([&] { return !OpenerRuns().empty(); }, 5s));

  // Any other method on a route that changes state: 405 at once.
  for (const char* method : {"FOO", "PROPFIND", "TRACE", "PATCH", "GET"}) {
    for (const char* path : {"/api/dev/clean", "/api/files/mkdir", "/api/deleted/purge"}) {
      auto t0 = std::chrono::steady_clock::now();
      std::string r = Raw(method, path, "", 10s);
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_TRUE(r.starts_with("HTTP/1.1 405")) << method << " " << path << "\n" << r.substr(0, 300);
      // A server reading a body first would answer only when its 5 s read
      // limit ran out: under that is "at once", even on a busy machine.
      EXPECT_LT(took, 4s) << method << " " << path;
    }
  }
}

}  // namespace
}  // namespace halvora::testing
