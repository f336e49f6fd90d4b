// The reinstall runner with a fake login shell that logs its arguments and
// working folder and then runs the command with /bin/sh, and fake package
// managers on the search path.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server/testing/event_log.h"
#include "server/testing/handler_fixture.h"
#include "walk/testing/tree.h"

namespace halvora::server {
namespace {

using walk::testing::File;

// Stands in for the user's login shell. It appends its argument count, each argument, its working
// folder, its pid and three environment values to the file named by HV_SHELL_LOG, then execs
// /bin/sh on its second argument, the command after the flag. Because exec keeps the pid, the
// logged pid is the process the runner started, which the cancel test probes as a group leader.
constexpr const char* kFakeShell = R"SH(#!/bin/sh
{ echo "argc=$#"; for a in "$@"; do echo "arg=$a"; done; echo "pwd=$(pwd)"; echo "pid=$$"
  echo "env=$TERM $NO_COLOR $CI_NONINTERACTIVE"; } >> "$HV_SHELL_LOG"
exec /bin/sh -c "$2"
)SH";

// Captures one environment variable when built and puts it back when destroyed, unsetting it if it
// was absent; had_ tells an unset variable from an empty one. Only the name pointer is kept, so
// the name must outlive the object, which the literals used here do.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v) value_ = v;
    had_ = v != nullptr;
  }
  ~SavedEnv() {
    if (had_) {
      ::setenv(name_, value_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string value_;
  bool had_ = false;
};

class Rebuild : public testing::HandlerTest {
 protected:
  // bin_ goes at the front of PATH so tools written by Tool shadow any real package manager; SHELL
  // names the fake shell and HOME the fixture's home, under which projects are made. devRoots
  // returns no roots, so the rescan after a reinstall walks nothing.
  void SetUp() override {
    HandlerTest::SetUp();
    bin_ = dir_ + "/bin";
    shellLog_ = dir_ + "/shell.log";
    File(bin_ + "/fakeshell", kFakeShell, 0755);
    ::setenv("PATH", (bin_ + ":" + savedPathValue_).c_str(), 1);
    ::setenv("SHELL", (bin_ + "/fakeshell").c_str(), 1);
    ::setenv("HV_SHELL_LOG", shellLog_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    opts_.devRoots = [] { return std::vector<std::string>{}; };
    opts_.rebuildGrace = std::chrono::milliseconds(300);
  }
  // Only HV_SHELL_LOG is unset here; PATH, SHELL and HOME are restored by the SavedEnv members
  // when the fixture is destroyed after this.
  void TearDown() override {
    events_.reset();
    HandlerTest::TearDown();
    ::unsetenv("HV_SHELL_LOG");
  }
  // The event log listens on the bus the server is built with, so tests can wait for the rescan
  // and read progress events.
  Server::Deps MakeDeps() override {
    auto d = HandlerTest::MakeDeps();
    events_ = std::make_unique<testing::EventLog>(d.bus);
    return d;
  }

  void Tool(const std::string& name, const std::string& body) {
    File(bin_ + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  // A cleaned node_modules of a project with the given marker file; the id
  // of its history row.
  int64_t Cleaned(const std::string& project, const std::string& marker = "package.json",
                  const std::string& name = "node_modules", const std::string& kind = "artifact") {
    // The marker file picks the command: package.json leads to npm install, yarn.lock to the yarn
    // tool, Podfile to pod install. Returns the first listed row's id, or 0 when listing fails or
    // is empty; repeated calls give each new row's id only if the newest row is listed first,
    // which the multi-row tests rely on.
    std::string p = home_ + "/Projects/" + project;
    File(p + "/" + marker, "{}");
    db::DevCleanup d{.Path = p + "/" + name,
                     .Kind = kind,
                     .Name = name,
                     .Project = project,
                     .ProjectPath = kind == "artifact" ? p : "",
                     .RelPath = name,
                     .Bytes = 4096};
    EXPECT_TRUE(store_->InsertDevCleanup(d));
    auto rows = store_->ListDevCleanups();
    return rows && !rows->empty() ? (*rows)[0].ID : 0;
  }

  // Polls every 20 ms until the job is inactive; after 60 seconds it returns the last snapshot
  // anyway, so a stuck job fails the expectations instead of hanging the test.
  nlohmann::json WaitDone() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto j = Call("GET", "/api/dev/rebuild/job").json;
      if (!j["active"].get<bool>() || std::chrono::steady_clock::now() > deadline) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Matches whole log entries only; false after 30 seconds.
  bool WaitLogLine(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto j = Call("GET", "/api/dev/rebuild/job").json;
      if (j["log"].is_array())
        for (const auto& l : j["log"])
          if (l == line) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<std::string> ShellLog() {
    std::ifstream in(shellLog_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // A missing row yields a default DevCleanup, so checks compare against default fields.
  db::DevCleanup Row(int64_t id) {
    auto r = store_->GetDevCleanup(id);
    return r ? *r : db::DevCleanup{};
  }

  // Read at construction, before SetUp prepends bin_; "/usr/bin:/bin" if PATH is unset.
  std::string savedPathValue_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  SavedEnv savedPath_{"PATH"}, savedShell_{"SHELL"}, savedHome_{"HOME"};
  std::string bin_, shellLog_;
  std::unique_ptr<testing::EventLog> events_;
};

// The project name carries a single quote and a $(...) substitution. The shell must get exactly
// the flag and the fixed command, in the project folder, with TERM=dumb, NO_COLOR and
// CI_NONINTERACTIVE at 1. The echoed line closes the quote, escapes it as \' and reopens it, and
// the loop checks the substitution ran in no folder the command could have used.
TEST_F(Rebuild, RunsTheFixedCommandInTheFolderAndNothingElse) {
  Tool("npm", "mkdir node_modules; echo installed");
  const std::string name = "a'b $(touch pwned)";
  int64_t id = Cleaned(name);
  std::string project = home_ + "/Projects/" + name;
  Start();
  auto a = Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {id}}}.dump());
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.json["active"], true);
  ASSERT_EQ(a.json["tasks"].size(), 1u);
  EXPECT_EQ(a.json["tasks"][0]["cmd"], "npm install");
  auto done = WaitDone();
  EXPECT_EQ(done["tasks"][0]["status"], "ok") << done.dump();
  EXPECT_TRUE(done.contains("finished_at"));
  EXPECT_THAT(ShellLog(), ::testing::ElementsAre("argc=2", "arg=-ilc", "arg=npm install", "pwd=" + project,
                                                 ::testing::StartsWith("pid="), "env=dumb 1 1"));
  EXPECT_EQ(done["log"], nlohmann::json::array({"▶ " + name + " / node_modules",
                                                // Pasted into a shell, it enters the folder and runs nothing else.
                                                "$ cd ~/'Projects/a'\\''b $(touch pwned)' && npm install", "installed",
                                                "✓ done"}));
  for (const std::string& where : {dir_, project, home_, home_ + "/Projects", std::string(".")})
    EXPECT_FALSE(walk::testing::Exists(where + "/pwned")) << where;
  // The fake npm recreated node_modules, so the row is marked restored, a devrestore activity is
  // logged and history shows the folder present and runnable.
  EXPECT_GT(Row(id).RestoredAt, 0);
  auto activity = store_->ListRecentActivity(1);
  ASSERT_TRUE(activity && !activity->empty());
  EXPECT_EQ((*activity)[0].EventType, "devrestore");
  EXPECT_EQ((*activity)[0].Message, "Reinstalled " + name + " / node_modules (npm install)");

  auto history = Call("GET", "/api/dev/history").json;
  ASSERT_EQ(history["items"].size(), 1u);
  EXPECT_EQ(history["items"][0]["present"], true);
  EXPECT_EQ(history["items"][0]["can_run"], true);
  EXPECT_EQ(history["items"][0]["restore_cmd"], "npm install");
  EXPECT_TRUE(events_->WaitForType("dev_scan")) << "a reinstall ends with a rescan";
}

TEST_F(Rebuild, LogKeepsTheNewestLinesWithoutCarriageReturnsOrBlanks) {
  Tool("npm", R"(i=1; while [ $i -le 450 ]; do printf 'line %d\r\n\r\n\n' $i; i=$((i+1)); done; mkdir node_modules)");
  int64_t id = Cleaned("big");
  Start();
  ASSERT_EQ(Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {id}}}.dump()).status, 202);
  auto done = WaitDone();
  ASSERT_EQ(done["log"].size(), 400u);
  EXPECT_EQ(done["log"][0], "line 52");
  EXPECT_EQ(done["log"][398], "line 450");
  EXPECT_EQ(done["log"][399], "✓ done");
  auto history = Call("GET", "/api/dev/history").json;
  ASSERT_EQ(history["job"]["log"].size(), 80u);
  EXPECT_EQ(history["job"]["log"][0], "line 372");
  size_t longest = 0;
  for (const auto& e : events_->OfType("dev_rebuild")) {
    ASSERT_TRUE(e.Data);
    EXPECT_EQ(e.Message, "reinstall progress");
    if ((*e.Data)["log"].is_array()) longest = std::max(longest, (*e.Data)["log"].size());
  }
  EXPECT_EQ(longest, 60u);
}

// Of bad, good, none, good, the duplicate and "none", whose manifest is removed after start, are
// dropped, leaving two tasks in order. The fake yarn exits 3; the error lands in the task and its
// row, and the npm task after it still succeeds.
TEST_F(Rebuild, AFailingTaskDoesNotStopTheNext) {
  Tool("yarn", "echo boom; exit 3");
  Tool("npm", "mkdir node_modules");
  int64_t bad = Cleaned("bad", "yarn.lock");
  int64_t good = Cleaned("good");
  int64_t none = Cleaned("none");
  Start();
  // "none" has nothing to run once its manifest is gone.
  ASSERT_EQ(::unlink((home_ + "/Projects/none/package.json").c_str()), 0);
  auto a = Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {bad, good, none, good}}}.dump());
  ASSERT_EQ(a.status, 202);
  ASSERT_EQ(a.json["tasks"].size(), 2u);
  auto done = WaitDone();
  EXPECT_EQ(done["tasks"][0]["status"], "error");
  EXPECT_EQ(done["tasks"][0]["error"], "exit status 3");
  EXPECT_EQ(done["tasks"][1]["status"], "ok");
  EXPECT_EQ(Row(bad).LastError, "exit status 3");
  EXPECT_EQ(Row(bad).RestoredAt, 0);
  EXPECT_THAT(done["log"].get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"boom", "✗ exit status 3", "✓ done"}));
}

// The fake npm ignores TERM and waits on a child sleep, so a TERM alone does not end it. Waiting
// for "started" makes sure the first task runs before the second POST is refused. Both tasks end
// cancelled, but only the started one writes "cancelled" to its row.
TEST_F(Rebuild, CancelEndsTheGroupAndTheRestOfTheJob) {
  Tool("npm", "trap '' TERM; echo started; sleep 600 & wait; sleep 600");
  int64_t first = Cleaned("first");
  int64_t second = Cleaned("second");
  Start();
  ASSERT_EQ(Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {first, second}}}.dump()).status, 202);
  ASSERT_TRUE(WaitLogLine("started"));
  auto busy = Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {second}}}.dump());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json["error"], "a reinstall is already running");
  EXPECT_EQ(Call("POST", "/api/dev/rebuild/cancel").body, "{\"cancelled\":true}\n");
  auto done = WaitDone();
  EXPECT_EQ(done["active"], false);
  EXPECT_EQ(done["tasks"][0]["status"], "cancelled");
  EXPECT_EQ(done["tasks"][0]["error"], "cancelled");
  EXPECT_EQ(done["tasks"][1]["status"], "cancelled");
  EXPECT_EQ(Row(first).LastError, "cancelled");
  EXPECT_EQ(Row(second).LastError, "");

  // The last pid= line is the fake shell's pid; kill with a negative pid and signal 0 only probes
  // whether any process of that group remains.
  pid_t leader = 0;
  for (const auto& l : ShellLog())
    if (l.starts_with("pid=")) leader = std::stoi(l.substr(4));
  ASSERT_GT(leader, 0);
  // Only ends a hang: a busy machine may take a while to reap the group.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::kill(-leader, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(-leader, 0), 0) << "a process of the command's group is left";
  // Nothing running: the answer is the same and nothing changes.
  EXPECT_EQ(Call("POST", "/api/dev/rebuild/cancel").body, "{\"cancelled\":true}\n");
  // A GET (a link, an image, a frame) cancels nothing.
  EXPECT_EQ(Call("GET", "/api/dev/rebuild/cancel").body, "{\"error\":\"POST required\"}\n");
}

// The sleep runs in its own session, inherits the task's output and outlives npm; the task must
// still finish ok, and the sleep is killed here whatever the outcome.
TEST_F(Rebuild, AProcessLeftHoldingTheOutputDoesNotHoldTheTask) {
  Tool("npm", "mkdir node_modules; setsid sleep 600 & echo $! > " + dir_ + "/left.pid; echo bye");
  int64_t id = Cleaned("held");
  Start();
  ASSERT_EQ(Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {id}}}.dump()).status, 202);
  auto done = WaitDone();
  std::ifstream pidIn(dir_ + "/left.pid");
  pid_t left = 0;
  pidIn >> left;
  if (left > 0) ::kill(left, SIGKILL);
  EXPECT_EQ(done["active"], false);
  EXPECT_EQ(done["tasks"][0]["status"], "ok");
}

// Exiting 0 without creating node_modules counts as failure, stored in both task and row.
TEST_F(Rebuild, SucceedingWithoutTheFolderIsAnError) {
  Tool("npm", "echo nothing to do");
  int64_t id = Cleaned("lazy");
  Start();
  ASSERT_EQ(Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {id}}}.dump()).status, 202);
  auto done = WaitDone();
  EXPECT_EQ(done["tasks"][0]["status"], "error");
  EXPECT_EQ(done["tasks"][0]["error"], "command finished but node_modules was not created");
  EXPECT_EQ(Row(id).LastError, "command finished but node_modules was not created");
}

// A cache row with marker "x" has no restore command. String ids count as nothing selected, and a
// cache id with unknown id 999 gets its own 400. No refusal starts a job, so the history's job has
// null tasks and log.
TEST_F(Rebuild, SelectionAndRefusals) {
  int64_t cache = Cleaned("uv", "x", "uv", "cache");
  Start();
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"GET", "", 405, "POST required"},
      {"POST", "", 400, "nothing selected"},
      {"POST", R"({"ids":[]})", 400, "nothing selected"},
      {"POST", R"({"ids":["1"]})", 400, "nothing selected"},
      {"POST", nlohmann::json{{"ids", {cache, 999}}}.dump(), 400,
       "none of the selected folders can be reinstalled automatically"},
  };
  for (const Case& c : cases) {
    auto a = Call(c.method, "/api/dev/rebuild", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.json["error"], c.error) << c.body;
  }
  auto history = Call("GET", "/api/dev/history").json;
  ASSERT_EQ(history["items"].size(), 1u);
  EXPECT_EQ(history["items"][0]["can_run"], false);
  EXPECT_EQ(history["items"][0]["restore_cmd"], "");
  EXPECT_EQ(history["job"]["tasks"], nullptr);
  EXPECT_EQ(history["job"]["log"], nullptr);
}

// With SHELL unset the user's own login shell runs, so the fake shell logs nothing; the Podfile
// selects pod install, which fails where pod is absent.
TEST_F(Rebuild, WithoutShellTheLoginShellOfTheUserRuns) {
  ::unsetenv("SHELL");
  // No pod on this machine: the login shell says so, which shows it ran.
  int64_t id = Cleaned("ios", "Podfile", "Pods");
  Start();
  ASSERT_EQ(Call("POST", "/api/dev/rebuild", nlohmann::json{{"ids", {id}}}.dump()).status, 202);
  auto done = WaitDone();
  EXPECT_TRUE(ShellLog().empty()) << "the fake shell is not the user's";
  EXPECT_EQ(done["tasks"][0]["cmd"], "pod install");
  EXPECT_EQ(done["tasks"][0]["status"], "error");
  bool said = false;
  for (const auto& l : done["log"]) said = said || l.get<std::string>().find("not found") != std::string::npos;
  EXPECT_TRUE(said) << done.dump();
}

}  // namespace
}  // namespace halvora::server
