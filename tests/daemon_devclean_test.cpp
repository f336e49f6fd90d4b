// The developer cleaner end to end against the real daemon: a fake home
// with a project, its scan over HTTP, a clean, the history, and the
// reinstall through a login shell whose search path holds a fake npm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "cmdrun/runner.h"
#include "running_daemon.h"
#include "walk/testing/tree.h"

namespace halvora::testing {
namespace {

using walk::testing::File;
using walk::testing::Sized;

TEST(DaemonDevClean, ScanCleanHistoryAndReinstall) {
  RunningDaemon d("hv-devclean-");
  std::string project = d.home_ + "/Projects/web";
  File(project + "/package.json", "{}");
  Sized(project + "/node_modules/dep/index.js", 50000);
  Sized(project + "/src/app.js", 2000);
  std::string bin = d.root_ + "/bin";
  File(bin + "/npm", "#!/bin/sh\nmkdir node_modules && echo added 1 package\n", 0755);
  File(bin + "/fakeshell", "#!/bin/sh\nPATH=\"" + bin + ":$PATH\" exec /bin/sh -c \"$2\"\n", 0755);
  ASSERT_TRUE(d.Start({{"SHELL", bin + "/fakeshell"}}, false));

  auto first = d.Call("GET", "/api/dev/scan");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.json["scanning"].get<bool>());
  nlohmann::json scan;
  ASSERT_TRUE(Eventually([&] {
    scan = d.Call("GET", "/api/dev/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>();
  }));
  ASSERT_TRUE(scan["result"]["items"].is_array()) << scan.dump();
  nlohmann::json item;
  for (const auto& it : scan["result"]["items"])
    if (it["path"] == project + "/node_modules") item = it;
  ASSERT_TRUE(item.is_object()) << scan.dump();
  EXPECT_EQ(item["rebuild"], "npm install");
  EXPECT_EQ(scan["result"]["roots"], nlohmann::json::array({d.home_ + "/Projects"}));

  auto clean = d.Call("POST", "/api/dev/clean", nlohmann::json{{"paths", {item["path"]}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(clean.json["removed"], 1);
  EXPECT_EQ(clean.json["freed_bytes"], item["bytes"]);
  EXPECT_FALSE(walk::testing::Exists(project + "/node_modules"));

  auto history = d.Call("GET", "/api/dev/history").json;
  ASSERT_EQ(history["items"].size(), 1u) << history.dump();
  EXPECT_EQ(history["items"][0]["present"], false);
  EXPECT_EQ(history["items"][0]["can_run"], true);
  int64_t id = history["items"][0]["id"];

  auto started = d.Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {id}}}.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  nlohmann::json job;
  ASSERT_TRUE(Eventually([&] {
    job = d.Call("GET", "/api/dev/rebuild/job").json;
    return job.is_object() && !job["active"].get<bool>();
  }, std::chrono::seconds(60)));
  EXPECT_EQ(job["tasks"][0]["status"], "ok") << job.dump();
  EXPECT_NE(std::find(job["log"].begin(), job["log"].end(), "added 1 package"), job["log"].end()) << job.dump();

  history = d.Call("GET", "/api/dev/history").json;
  EXPECT_EQ(history["items"][0]["present"], true);
  EXPECT_GT(history["items"][0]["restored_at"].get<int64_t>(), 0);
  auto activity = d.Call("GET", "/api/activity").json;
  bool restored = false, deleted = false;
  for (const auto& a : activity) {
    restored = restored || a["event_type"] == "devrestore";
    deleted = deleted || a["event_type"] == "devclean";
  }
  EXPECT_TRUE(restored) << activity.dump();
  EXPECT_TRUE(deleted) << activity.dump();
}

// Scans the home, cleans each project's node_modules and answers the
// history ids of those cleanups, in the order of projects.
std::vector<int64_t> CleanedIds(RunningDaemon& d, const std::vector<std::string>& projects) {
  nlohmann::json scan;
  EXPECT_EQ(d.Call("GET", "/api/dev/scan").status, 200);
  EXPECT_TRUE(Eventually([&] {
    scan = d.Call("GET", "/api/dev/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>() && scan["result"].is_object();
  }));
  std::vector<std::string> paths;
  for (const auto& p : projects) paths.push_back(p + "/node_modules");
  auto clean = d.Call("POST", "/api/dev/clean", nlohmann::json{{"paths", paths}}.dump());
  EXPECT_EQ(clean.status, 200) << clean.body << "\n" << scan.dump();
  std::vector<int64_t> ids;
  auto history = d.Call("GET", "/api/dev/history").json;
  for (const auto& p : paths) {
    for (const auto& it : history["items"])
      if (it["path"] == p) ids.push_back(it["id"]);
  }
  EXPECT_EQ(ids.size(), projects.size()) << history.dump();
  return ids;
}

nlohmann::json WaitRebuild(RunningDaemon& d, std::chrono::seconds limit = std::chrono::seconds(60)) {
  nlohmann::json job;
  EXPECT_TRUE(Eventually([&] {
    job = d.Call("GET", "/api/dev/rebuild/job").json;
    return job.is_object() && !job["active"].get<bool>();
  }, limit)) << job.dump();
  return job;
}

// A daemon running as root over a home another user owns runs a
// reinstall as the folder's owner, through that owner's login shell, or
// not at all: never as root with the daemon's shell. nobody's login shell
// refuses; an owner with no account is refused with the reason.
TEST(DaemonDevClean, ReinstallAsRootRunsAsTheFoldersOwnerOrNotAtAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's home needs root";
  RunningDaemon d("hv-devclean-owner-");
  const std::string nobodys = d.home_ + "/Projects/web", strangers = d.home_ + "/Projects/api";
  for (const auto& p : {nobodys, strangers}) {
    File(p + "/package.json", "{}");
    Sized(p + "/node_modules/dep/index.js", 50000);
  }
  RunningDaemon::ChownTree(d.home_, 65534, 65534);
  RunningDaemon::ChownTree(strangers, 4242, 4242);
  // The home's owner can reach it, as a real home's can.
  ASSERT_EQ(::chmod(d.root_.c_str(), 0711), 0);
  std::string bin = d.root_ + "/bin";
  File(bin + "/npm", "#!/bin/sh\necho \"npm ran as $(id -u)\"\nmkdir node_modules\n", 0755);
  File(bin + "/fakeshell", "#!/bin/sh\nPATH=\"" + bin + ":$PATH\" exec /bin/sh -c \"$2\"\n", 0755);
  ASSERT_TRUE(d.Start({{"SHELL", bin + "/fakeshell"}}, false));

  auto ids = CleanedIds(d, {nobodys, strangers});
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(d.Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", ids}}.dump()).status, 202);
  nlohmann::json job = WaitRebuild(d);
  const std::string log = job["log"].dump();
  EXPECT_EQ(log.find("npm ran as"), std::string::npos) << job.dump();
  EXPECT_NE(log.find("This account is currently not available"), std::string::npos) << job.dump();
  ASSERT_EQ(job["tasks"].size(), 2u) << job.dump();
  EXPECT_EQ(job["tasks"][0]["status"], "error") << job.dump();
  EXPECT_EQ(job["tasks"][1]["status"], "error") << job.dump();
  EXPECT_EQ(job["tasks"][1]["error"], strangers + " belongs to uid 4242, which has no account here; not running its "
                                                  "command as root") << job.dump();
  struct stat st;
  EXPECT_NE(::stat((nobodys + "/node_modules").c_str(), &st), 0);
  EXPECT_NE(::stat((strangers + "/node_modules").c_str(), &st), 0);
}

// As the user's own daemon: a project another user owns is refused. A
// login shell whose profile turns job control on puts the command in a
// process group of its own, and the package manager leaves a child in yet
// another one that ignores SIGTERM. Cancel ends all of them before the task
// is recorded as cancelled. The log's command, pasted into a shell, enters
// the folder and runs nothing else.
TEST(DaemonDevClean, CancelEndsEveryProcessOfTheReinstallAndTheLogPastesSafely) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the daemon as another user needs root";
  RunningDaemon d("hv-devclean-cancel-");
  const std::string project = d.home_ + "/Projects/web $(touch PWNED)";
  File(project + "/package.json", "{}");
  Sized(project + "/node_modules/dep/index.js", 50000);
  const std::string bin = d.root_ + "/bin";
  const std::string beat = d.home_ + "/beat", pidFile = d.home_ + "/loop.pid";
  const std::string strangers = d.home_ + "/Projects/api";
  File(strangers + "/package.json", "{}");
  Sized(strangers + "/node_modules/dep/index.js", 50000);
  File(bin + "/npm",
       "#!/bin/bash\n"
       "case $PWD in */api) echo npm ran in api; exit 0 ;; esac\n"
       "echo npm started\n"
       "set -m\n"
       "/bin/sh -c 'echo $$ > \"$HOME/loop.pid\"; trap \"\" TERM; while :; do date +%s%N > \"$HOME/beat\"; sleep 0.1; "
       "done' &\n"
       "trap '' TERM\n"
       "wait\n",
       0755);
  File(d.home_ + "/.bash_profile", "set -m\nPATH=\"" + bin + ":$PATH\"\n");
  struct LoopKiller {
    std::string pidFile;
    ~LoopKiller() {
      if (auto p = base::ReadFile(pidFile); p && std::atoi(p->c_str()) > 0) ::kill(std::atoi(p->c_str()), SIGKILL);
    }
  } killer{pidFile};
  d.RunAs(65534, 65534);
  RunningDaemon::ChownTree(strangers, 4242, 4242);
  // Another user's project, its folders open to all, as they often are.
  for (const char* dir : {"/node_modules/dep", "/node_modules"})
    ASSERT_EQ(::chmod((strangers + dir).c_str(), 0777), 0);
  ASSERT_EQ(::chmod(strangers.c_str(), 0777), 0);
  ASSERT_TRUE(d.Start({{"SHELL", "/bin/bash"}}, false));

  auto ids = CleanedIds(d, {strangers, project});
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(d.Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {ids[0]}}}.dump()).status, 202);
  nlohmann::json refused = WaitRebuild(d);
  EXPECT_EQ(refused["tasks"][0]["error"], strangers + " belongs to uid 4242, not to the user Halvora runs as; "
                                                     "reinstall it as that user") << refused.dump();
  EXPECT_EQ(refused["log"].dump().find("npm ran"), std::string::npos) << refused.dump();
  ids.erase(ids.begin());
  ASSERT_EQ(d.Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", ids}}.dump()).status, 202);
  ASSERT_TRUE(Eventually([&] { return base::ReadFile(beat).has_value(); })) << d.Call("GET", "/api/dev/rebuild/job").body;
  ASSERT_EQ(d.Call("POST", "/api/dev/rebuild/cancel").status, 200);
  nlohmann::json job = WaitRebuild(d, std::chrono::seconds(30));
  const std::string last = base::ReadFile(beat).value_or("");
  EXPECT_EQ(job["tasks"][0]["status"], "cancelled") << job.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(base::ReadFile(beat).value_or(""), last) << "the package manager's child still runs after Cancel";

  // The command line of the log, pasted into a shell of the user's.
  std::string line;
  for (const auto& l : job["log"])
    if (l.get<std::string>().starts_with("$ ")) line = l.get<std::string>().substr(2);
  ASSERT_FALSE(line.empty()) << job.dump();
  const std::string pasteBin = d.root_ + "/paste-bin";
  File(pasteBin + "/npm", "#!/bin/sh\npwd > \"$HOME/pasted\"\n", 0755);
  const std::string cwd = d.root_ + "/elsewhere";
  ASSERT_TRUE(base::MakeDirs(cwd, 0755));
  auto ran = cmdrun::SystemRunner().Run({.argv = {"/bin/sh", "-c", line},
                                         .env = {"HOME=" + d.home_, "PATH=" + pasteBin + ":/usr/bin:/bin"},
                                         .dir = cwd,
                                         .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << line << "\n" << ran->err;
  EXPECT_EQ(base::ReadFile(d.home_ + "/pasted").value_or(""), project + "\n") << line;
  struct stat st;
  for (const auto& dir : {cwd, project, d.home_ + "/Projects", d.home_})
    EXPECT_NE(::stat((dir + "/PWNED").c_str(), &st), 0) << line;
}

}  // namespace
}  // namespace halvora::testing
