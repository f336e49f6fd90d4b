#include "Halvora/model/daemon_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "Halvora/model/agent_plist.h"
#include "base/files.h"
#include "plist/reader.h"

namespace halvora::app {
namespace {

using namespace std::chrono_literals;

// launchd as the start sequence sees it: print answers from `loaded`, a
// bootstrap loads unless told to fail, and every call is counted.
struct FakeLaunchctl : Launchctl {
  bool loaded = false;
  bool bootstrap_fails = false;
  std::vector<std::vector<std::string>> calls;
  int Run(const std::vector<std::string>& args) override {
    calls.push_back(args);
    if (args[0] == "print") return loaded ? 0 : 113;
    if (args[0] == "bootstrap") {
      if (bootstrap_fails) return 5;
      loaded = true;
      return 0;
    }
    if (args[0] == "bootout") {
      int rc = loaded ? 0 : 113;
      loaded = false;
      return rc;
    }
    return 0;
  }
  int Count(const std::string& verb) const {
    int n = 0;
    for (const auto& c : calls) n += c[0] == verb;
    return n;
  }
};

// Answers from the up_at-th probe on (1-based); never when up_at is 0.
// Each probe costs `cost` on the clock when one is given (a daemon that
// holds the connection until the probe's time-out).
struct FakeProber : HealthProber {
  int up_at = 0;
  int probes = 0;
  std::chrono::milliseconds cost{0};
  std::chrono::steady_clock::time_point* clock = nullptr;
  bool IsUp() override {
    ++probes;
    if (clock) *clock += cost;
    return up_at > 0 && probes >= up_at;
  }
};

// Sleeps are only counted; with `clocked` they also move a clock of its
// own, which the start sequence then reads instead of the real one.
struct FakeSleeper : Sleeper {
  std::vector<std::chrono::milliseconds> sleeps;
  bool clocked = false;
  std::chrono::steady_clock::time_point now{};
  void Sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    now += d;
  }
  std::chrono::steady_clock::time_point Now() override { return clocked ? now : Sleeper::Now(); }
};

struct FakeChildren : ChildRunner {
  FakeProber* prober = nullptr;
  std::vector<std::vector<std::string>> started;
  std::vector<int> at_probe;
  std::string log;
  // The child runs until told it ended; one that ends at once is a daemon
  // that refused to run.
  bool running = false;
  bool ends_at_once = false;
  void Start(const std::vector<std::string>& argv, const std::string& log_path) override {
    started.push_back(argv);
    at_probe.push_back(prober->probes);
    log = log_path;
    running = !ends_at_once;
  }
  bool Running() override { return running; }
};

struct FakeFiles : AgentFiles {
  std::optional<std::string> binary;
  bool executable = true;
  double mtime = 1000;
  std::vector<std::string> written;
  std::optional<std::string> AgentBinary() override { return binary; }
  void WriteAgent(const std::string& exe) override {
    written.push_back(exe);
    binary = exe;
  }
  bool IsExecutableFile(const std::string&) override { return executable; }
  double ModificationTime(const std::string&) override { return mtime; }
};

class StartSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("app-service");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    defaults_ = std::make_unique<UserDefaults>(tmp_ + "/defaults.json");
    children_.prober = &prober_;
    setup_.paths = AppPaths::ForHome(tmp_);
    setup_.bundledDaemon = "/opt/Halvora.app/Contents/MacOS/halvorad";
    setup_.uid = 501;
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  DaemonService Service() {
    return DaemonService(setup_, launchctl_, prober_, sleeper_, children_, files_, *defaults_);
  }

  std::string tmp_;
  ServiceSetup setup_;
  FakeLaunchctl launchctl_;
  FakeProber prober_;
  FakeSleeper sleeper_;
  FakeChildren children_;
  FakeFiles files_;
  std::unique_ptr<UserDefaults> defaults_;
};

TEST_F(StartSequence, DaemonAlreadyUpCostsOneProbeAndNothingElse) {
  prober_.up_at = 1;
  EXPECT_TRUE(Service().Start());
  EXPECT_EQ(prober_.probes, 1);
  EXPECT_TRUE(launchctl_.calls.empty());
  EXPECT_TRUE(files_.written.empty());
  EXPECT_TRUE(sleeper_.sleeps.empty());
}

TEST_F(StartSequence, AgentThatNeverLoadsGetsOneChildAtTurnFortyAndGivesUpAfter82Probes) {
  launchctl_.bootstrap_fails = true;
  auto service = Service();
  EXPECT_FALSE(service.Start());
  EXPECT_EQ(prober_.probes, 82);
  ASSERT_EQ(children_.started.size(), 1u);
  // The first probe, then turns 0..40 each probe once before the child.
  EXPECT_EQ(children_.at_probe[0], 1 + 41);
  EXPECT_EQ(children_.started[0],
            (std::vector<std::string>{*setup_.bundledDaemon, "--cache", setup_.paths.cacheDir, "--stale-days", "30",
                                      "--auto-mount", "--no-browser"}));
  EXPECT_EQ(children_.log, setup_.paths.errLog);
  EXPECT_TRUE(service.ChildStarted());
  // Two rounds of eight bootstraps: the rewrite of the missing agent, and
  // turn 6 finding it still unloaded.
  EXPECT_EQ(launchctl_.Count("bootstrap"), 16);
  EXPECT_EQ(launchctl_.Count("kickstart"), 1);
  int turn_sleeps = 0;
  for (auto d : sleeper_.sleeps) turn_sleeps += d == 500ms;
  EXPECT_EQ(turn_sleeps, 80 + 2 * 7);
  // A second start in the same run of the app makes no second child while
  // the first one still runs.
  EXPECT_FALSE(service.Start());
  EXPECT_EQ(children_.started.size(), 1u);
}

// A child that ends (the port was taken, the cache folder refused) ends
// the start at once, and Try Again starts a new one with the same command
// line, which then answers.
TEST_F(StartSequence, ChildThatEndsFailsTheStartAtOnceAndTryAgainStartsANewOne) {
  setup_.translocated = true;
  children_.ends_at_once = true;
  auto service = Service();
  EXPECT_FALSE(service.Start());
  ASSERT_EQ(children_.started.size(), 1u);
  EXPECT_LE(prober_.probes, 1 + 7 + 2) << "waited on after the child had ended";

  children_.ends_at_once = false;
  prober_.up_at = prober_.probes + 10;
  EXPECT_TRUE(service.Start());
  ASSERT_EQ(children_.started.size(), 2u);
  EXPECT_EQ(children_.started[1], children_.started[0]);
}

TEST_F(StartSequence, TranslocatedAppStartsItsChildInTurnSixAndNeverTouchesTheAgent) {
  setup_.translocated = true;
  prober_.up_at = 12;
  EXPECT_TRUE(Service().Start());
  ASSERT_EQ(children_.started.size(), 1u);
  EXPECT_EQ(children_.at_probe[0], 1 + 7);
  EXPECT_TRUE(launchctl_.calls.empty());
  EXPECT_TRUE(files_.written.empty());
  struct stat st;
  EXPECT_EQ(::stat(setup_.paths.cacheDir.c_str(), &st), 0) << "the child's log folder is created";
}

TEST_F(StartSequence, MissingAgentIsWrittenBootedOutAndBootstrappedAndTheLoadedAgentGetsNoChild) {
  prober_.up_at = 0;
  auto service = Service();
  EXPECT_FALSE(service.Start());
  ASSERT_EQ(files_.written.size(), 1u);
  EXPECT_EQ(files_.written[0], *setup_.bundledDaemon);
  ASSERT_GE(launchctl_.calls.size(), 3u);
  EXPECT_EQ(launchctl_.calls[0], (std::vector<std::string>{"bootout", "gui/501/com.halvora.daemon"}));
  EXPECT_EQ(launchctl_.calls[1], (std::vector<std::string>{"print", "gui/501/com.halvora.daemon"}));
  EXPECT_EQ(launchctl_.calls[2],
            (std::vector<std::string>{"bootstrap", "gui/501", setup_.paths.agentPlist}));
  // Loaded but silent: kicked in turn 6, and no child in turn 40.
  EXPECT_EQ(launchctl_.Count("kickstart"), 1);
  EXPECT_TRUE(children_.started.empty());
  EXPECT_FALSE(service.ChildStarted());
}

// A daemon that takes the connection and never answers lets every probe run
// to its time-out: the sequence still gives up after about 40 s of turns
// (plus the probe under way and the last one), not after 82 time-outs, and
// the agent is still kicked and the child still considered on the way.
TEST_F(StartSequence, DaemonThatNeverAnswersIsGivenUpOnWithinTheStartBudget) {
  struct Case {
    const char* name;
    bool translocated;
  };
  for (const Case c : {Case{"agent", false}, Case{"translocated", true}}) {
    FakeLaunchctl launchctl;
    FakeProber prober;
    FakeSleeper sleeper;
    FakeChildren children;
    FakeFiles files;
    children.prober = &prober;
    sleeper.clocked = true;
    prober.clock = &sleeper.now;
    prober.cost = 6s;
    launchctl.loaded = true;
    files.binary = setup_.bundledDaemon;
    files.mtime = 0;  // as saved: nothing to restart
    ServiceSetup setup = setup_;
    setup.translocated = c.translocated;
    DaemonService service(setup, launchctl, prober, sleeper, children, files, *defaults_);
    EXPECT_FALSE(service.Start()) << c.name;
    const auto took = sleeper.now - std::chrono::steady_clock::time_point{};
    // The first probe, 40 s of turns, the one under way at their end, its
    // pause, and the last probe.
    EXPECT_LE(took, 6s + 40s + 6s + 500ms + 6s) << c.name;
    EXPECT_LE(prober.probes, 10) << c.name;
    if (c.translocated) {
      EXPECT_EQ(children.started.size(), 1u) << c.name << ": the child still starts";
      EXPECT_TRUE(launchctl.calls.empty()) << c.name;
    } else {
      EXPECT_EQ(launchctl.Count("kickstart"), 1) << c.name << ": the agent is still kicked";
      // Turn 40 looked at the agent again, found it loaded: no child.
      EXPECT_EQ(launchctl.Count("print"), 2) << c.name;
      EXPECT_TRUE(children.started.empty()) << c.name;
    }
  }
}

TEST_F(StartSequence, UpdatedDaemonRestartsTheAgentOnceAndSavesItsTime) {
  files_.binary = setup_.bundledDaemon;
  launchctl_.loaded = true;
  files_.mtime = 1700000000.5;
  prober_.up_at = 3;
  EXPECT_TRUE(Service().Start());
  EXPECT_EQ(launchctl_.calls,
            (std::vector<std::vector<std::string>>{{"kickstart", "-k", "gui/501/com.halvora.daemon"}}));
  EXPECT_EQ(defaults_->Double("daemonMTime"), 1700000000.5);

  // The same executable the next time the daemon is found down: nothing.
  launchctl_.calls.clear();
  prober_.probes = 0;
  EXPECT_TRUE(Service().Start());
  EXPECT_TRUE(launchctl_.calls.empty());
}

TEST_F(StartSequence, NoBundledDaemonStartsNothing) {
  setup_.bundledDaemon.reset();
  launchctl_.bootstrap_fails = true;
  auto service = Service();
  EXPECT_FALSE(service.Start());
  EXPECT_TRUE(files_.written.empty());
  EXPECT_TRUE(children_.started.empty());
}

TEST(PlanAgent, DecisionTable) {
  const std::string mine = "/Applications/Halvora.app/Contents/MacOS/halvorad";
  struct Case {
    const char* name;
    AgentFacts facts;
    AgentAction want;
  };
  auto facts = [&](std::optional<std::string> binary, bool exec = true, double mtime = 5, double saved = 5) {
    AgentFacts f;
    f.bundledDaemon = mine;
    f.agentBinary = std::move(binary);
    f.agentBinaryExecutable = exec;
    f.daemonMTime = mtime;
    f.savedMTime = saved;
    return f;
  };
  AgentFacts translocated = facts(std::nullopt);
  translocated.translocated = true;
  AgentFacts no_daemon = facts(std::nullopt);
  no_daemon.bundledDaemon.reset();
  const Case cases[] = {
      {"no agent", facts(std::nullopt), AgentAction::kRewrite},
      {"agent's program gone or not executable", facts(mine, false), AgentAction::kRewrite},
      {"another copy of the app", facts("/Users/a/Downloads/Halvora.app/Contents/MacOS/halvorad"),
       AgentAction::kRewrite},
      {"a daemon outside any app", facts("/usr/local/bin/halvora"), AgentAction::kLeaveAlone},
      {"outside any app, even after an update", facts("/usr/local/bin/halvora", true, 9, 5),
       AgentAction::kLeaveAlone},
      {"this copy, unchanged", facts(mine), AgentAction::kNothing},
      {"this copy, updated", facts(mine, true, 9, 5), AgentAction::kRestart},
      {"this copy, first run (no saved time)", facts(mine, true, 9, 0), AgentAction::kRestart},
      {"translocated", translocated, AgentAction::kNothing},
      {"no daemon in the app", no_daemon, AgentAction::kNothing},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanAgent(c.facts), c.want) << c.name;
}

TEST(IsTranslocated, OnlyTheSystemsTemporaryCopy) {
  EXPECT_TRUE(IsTranslocated("/private/var/folders/x/T/AppTranslocation/ABC/d/Halvora.app"));
  EXPECT_FALSE(IsTranslocated("/Applications/Halvora.app"));
  EXPECT_FALSE(IsTranslocated("/home/u/AppTranslocationNot/Halvora.app"));
}

class AgentOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("app-agent");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    paths_ = AppPaths::ForHome(tmp_ + "/home dir");
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }
  std::string tmp_;
  AppPaths paths_;
};

TEST_F(AgentOnDisk, WrittenAgentParsesWithTheDaemonsLineAndNoMountFlag) {
  DiskAgentFiles files(paths_);
  const std::string exe = tmp_ + "/bin/halvora <&>";
  files.WriteAgent(exe);
  struct stat st;
  ASSERT_EQ(::stat(paths_.agentPlist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(paths_.cacheDir.c_str(), &st), 0);
  auto doc = plist::ReadFile(paths_.agentPlist);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["Label"], "com.halvora.daemon");
  EXPECT_EQ((*doc)["ProgramArguments"],
            nlohmann::json({exe, "--cache", paths_.cacheDir, "--stale-days", "30", "--auto-mount", "--no-browser"}));
  EXPECT_EQ((*doc)["RunAtLoad"], true);
  EXPECT_EQ((*doc)["KeepAlive"], true);
  EXPECT_EQ((*doc)["StandardOutPath"], paths_.cacheDir + "/daemon.out.log");
  EXPECT_EQ((*doc)["StandardErrorPath"], paths_.cacheDir + "/daemon.err.log");
  EXPECT_EQ(files.AgentBinary(), exe);
}

TEST_F(AgentOnDisk, ADaemonOnAnotherPortIsStartedOnThatPort) {
  DiskAgentFiles files(AppPaths::ForHome(tmp_ + "/home dir", 18787));
  files.WriteAgent("/opt/halvora");
  auto doc = plist::ReadFile(paths_.agentPlist);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["ProgramArguments"],
            nlohmann::json({"/opt/halvora", "--cache", paths_.cacheDir, "--stale-days", "30", "--auto-mount",
                            "--no-browser", "--listen", "127.0.0.1:18787"}));
}

TEST_F(AgentOnDisk, AgentBinaryReadsOnlyAWellFormedFirstArgument) {
  const std::string dict_head =
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>Label</key><string>x</string>)";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"not a plist", "hello", std::nullopt},
      {"not a dictionary",
       R"(<?xml version="1.0"?><plist version="1.0"><array><string>/bin/a</string></array></plist>)", std::nullopt},
      {"no ProgramArguments", dict_head + "</dict></plist>", std::nullopt},
      {"empty ProgramArguments", dict_head + "<key>ProgramArguments</key><array/></dict></plist>", std::nullopt},
      {"a number inside", dict_head + "<key>ProgramArguments</key><array><string>/bin/a</string><integer>3</integer>"
                                      "</array></dict></plist>",
       std::nullopt},
      {"a text, not a list", dict_head + "<key>ProgramArguments</key><string>/bin/a</string></dict></plist>",
       std::nullopt},
      {"well formed", dict_head + "<key>ProgramArguments</key><array><string>/bin/a</string><string>-x</string>"
                                  "</array></dict></plist>",
       "/bin/a"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp_ + "/agent.plist";
    ::unlink(path.c_str());
    if (c.content) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.content, 0644));
    }
    EXPECT_EQ(AgentBinary(path), c.want) << c.name;
  }
}

}  // namespace
}  // namespace halvora::app
