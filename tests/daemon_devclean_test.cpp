// The developer cleaner end to end against the real daemon: a fake home
// with a project, its scan over HTTP, a clean, the history, and the
// reinstall through a login shell whose search path holds a fake npm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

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

// The state letter of a process from /proc (R, S, Z ...), 0 when it is gone.
char ProcessState(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() ? (*stat)[paren + 2] : 0;
}

// The parent and the session of a living process, from /proc; -1 when gone.
std::pair<pid_t, pid_t> ParentAndSession(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {-1, -1};
  size_t paren = stat->rfind(')');
  char state = 0;
  long ppid = -1, pgrp = -1, sid = -1;
  if (paren == std::string::npos || std::sscanf(stat->c_str() + paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp,
                                                &sid) != 4)
    return {-1, -1};
  return {static_cast<pid_t>(ppid), static_cast<pid_t>(sid)};
}
pid_t SessionOf(pid_t pid) { return ParentAndSession(pid).second; }

// The processes running program (their first argument's last name), zombies
// left out, whose line of parents leads to root.
std::vector<pid_t> LivingDescendants(pid_t root, const std::string& program) {
  std::vector<pid_t> out;
  for (const std::string& name : base::DirNames("/proc")) {
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (!end || *end || pid <= 0 || pid == root) continue;
    const char state = ProcessState(static_cast<pid_t>(pid));
    if (state == 0 || state == 'Z' || state == 'X') continue;
    const std::string argv0 = base::ReadFile("/proc/" + name + "/cmdline").value_or("").c_str();
    if (argv0 != program && !argv0.ends_with("/" + program)) continue;
    pid_t at = static_cast<pid_t>(pid);
    for (int depth = 0; at > 1 && depth < 64; ++depth) {
      at = ParentAndSession(at).first;
      if (at == root) {
        out.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  return out;
}

nlohmann::json WaitRebuild(RunningDaemon& d, std::chrono::seconds limit = std::chrono::seconds(60)) {
  nlohmann::json job;
  EXPECT_TRUE(Eventually([&] {
    job = d.Call("GET", "/api/dev/rebuild/job").json;
    return job.is_object() && !job["active"].get<bool>();
  }, limit)) << job.dump();
  return job;
}

// Root's daemon serves root's own home, and a reinstall there runs as the
// home's owner and only in a folder of that owner's: a project another
// user owns, whether that user has an account or not, is refused and never
// run as its own owner.
TEST(DaemonDevClean, ReinstallRunsAsTheHomesOwnerAndRefusesAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of other users need root";
  RunningDaemon d("hv-devclean-owner-");
  const std::string own = d.home_ + "/Projects/app", nobodys = d.home_ + "/Projects/web",
                    strangers = d.home_ + "/Projects/api";
  for (const auto& p : {own, nobodys, strangers}) {
    File(p + "/package.json", "{}");
    Sized(p + "/node_modules/dep/index.js", 50000);
  }
  RunningDaemon::ChownTree(nobodys, 65534, 65534);
  RunningDaemon::ChownTree(strangers, 4242, 4242);
  std::string bin = d.root_ + "/bin";
  File(bin + "/npm", "#!/bin/sh\necho \"npm ran as $(id -u) in ${PWD##*/}\"\nmkdir node_modules\n", 0755);
  File(bin + "/fakeshell", "#!/bin/sh\nPATH=\"" + bin + ":$PATH\" exec /bin/sh -c \"$2\"\n", 0755);
  ASSERT_TRUE(d.Start({{"SHELL", bin + "/fakeshell"}}, false));

  auto ids = CleanedIds(d, {own, nobodys, strangers});
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(d.Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", ids}}.dump()).status, 202);
  nlohmann::json job = WaitRebuild(d);
  const std::string log = job["log"].dump();
  ASSERT_EQ(job["tasks"].size(), 3u) << job.dump();
  EXPECT_EQ(job["tasks"][0]["status"], "ok") << job.dump();
  EXPECT_NE(log.find("npm ran as 0 in app"), std::string::npos) << job.dump();
  EXPECT_EQ(job["tasks"][1]["error"], nobodys + " belongs to uid 65534, not to the home's owner") << job.dump();
  EXPECT_EQ(job["tasks"][2]["error"], strangers + " belongs to uid 4242, not to the home's owner") << job.dump();
  EXPECT_EQ(log.find("in web"), std::string::npos) << job.dump();
  EXPECT_EQ(log.find("in api"), std::string::npos) << job.dump();
  struct stat st;
  EXPECT_NE(::stat((nobodys + "/node_modules").c_str(), &st), 0);
  EXPECT_NE(::stat((strangers + "/node_modules").c_str(), &st), 0);
}

// The package manager leaves a child that starts a session of its own and
// loses its parent at once (as a daemonising tool does). Cancel still ends
// it: by the time the task reads "cancelled" nothing the command started
// runs, and the orphan is reaped rather than left a zombie.
TEST(DaemonDevClean, CancelEndsAChildThatLeftTheSession) {
  RunningDaemon d("hv-devclean-setsid-");
  const std::string project = d.home_ + "/Projects/web";
  File(project + "/package.json", "{}");
  Sized(project + "/node_modules/dep/index.js", 50000);
  const std::string bin = d.root_ + "/bin", pidFile = d.home_ + "/escaped.pid";
  File(bin + "/npm",
       "#!/bin/sh\n"
       "(setsid /bin/sh -c 'echo $$ > \"$HOME/escaped.pid.new\"; mv \"$HOME/escaped.pid.new\" \"$HOME/escaped.pid\"; "
       "exec sleep 1000' &)\n"
       "exec sleep 1000\n",
       0755);
  File(bin + "/fakeshell", "#!/bin/sh\nPATH=\"" + bin + ":$PATH\" exec /bin/sh -c \"$2\"\n", 0755);
  struct Killer {
    std::string pidFile;
    ~Killer() {
      if (auto p = base::ReadFile(pidFile); p && std::atoi(p->c_str()) > 0) ::kill(std::atoi(p->c_str()), SIGKILL);
    }
  } killer{pidFile};
  ASSERT_TRUE(d.Start({{"SHELL", bin + "/fakeshell"}}, false));

  auto ids = CleanedIds(d, {project});
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(d.Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", ids}}.dump()).status, 202);
  ASSERT_TRUE(Eventually([&] { return base::ReadFile(pidFile).has_value(); }))
      << d.Call("GET", "/api/dev/rebuild/job").body;
  const pid_t escaped = std::atoi(base::ReadFile(pidFile)->c_str());
  ASSERT_GT(escaped, 0);
  ASSERT_NE(ProcessState(escaped), 0) << "the escaped child is not running";
  ASSERT_NE(SessionOf(escaped), SessionOf(d.Pid())) << "the child did not leave the session";

  ASSERT_EQ(d.Call("POST", "/api/dev/rebuild/cancel").status, 200);
  nlohmann::json job = WaitRebuild(d, std::chrono::seconds(60));
  EXPECT_EQ(job["tasks"][0]["status"], "cancelled") << job.dump();
  const char state = ProcessState(escaped);
  EXPECT_TRUE(state == 0 || state == 'Z') << "the child that left the session still runs";
  EXPECT_EQ(LivingDescendants(d.Pid(), "sleep"), std::vector<pid_t>{}) << "a process of the reinstall still runs";
  // Whoever adopted it reaps it: no zombie is left behind.
  EXPECT_TRUE(Eventually([&] { return ProcessState(escaped) == 0; })) << "state " << ProcessState(escaped);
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
  EXPECT_EQ(refused["tasks"][0]["error"], strangers + " belongs to uid 4242, not to the home's owner") << refused.dump();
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
