// The daemon's launch agent and its dashboard address, from outside: the
// agent that "Start at login" writes starts this same daemon (its address
// too), the agent's copy waits while the daemon that the user started runs
// and takes over when it stops, a second copy names the running daemon's
// dashboard, and a taken port names the program holding it.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "cmdrun/runner.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

class DaemonAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<RunningDaemon>("hv-agent-");
    // The stand-in's state of this test alone, whatever XDG_RUNTIME_DIR says.
    env_ = {{"HV_LAUNCHCTL_STATE", d_->root_ + "/launchctl.json"}};
  }
  void TearDown() override {
    // The agent's job would otherwise keep a daemon running after the test.
    (void)Launchctl({"unload", Plist()});
    d_.reset();
  }

  std::string Plist() const { return d_->home_ + "/Library/LaunchAgents/com.halvora.daemon.plist"; }
  std::string AgentLog() const { return ReadAll(d_->cache_ + "/daemon.err.log"); }

  cmdrun::Output Launchctl(std::vector<std::string> args) const {
    cmdrun::Command c;
    c.argv = {HALVORA_LAUNCHCTL_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"HOME=" + d_->home_, "HV_LAUNCHCTL_STATE=" + env_.at("HV_LAUNCHCTL_STATE")};
    c.timeout = std::chrono::seconds(60);
    auto out = cmdrun::SystemRunner().Run(c);
    return out ? *out : cmdrun::Output{};
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<RunningDaemon> d_;
  std::map<std::string, std::string> env_;
};

TEST_F(DaemonAgent, StartAtLoginStartsThisSameDaemonWhoseCopyWaitsThenTakesOver) {
  ASSERT_TRUE(d_->Start(env_, /*withMount=*/false));
  Reply on = d_->Call("POST", "/api/launchd", R"({"enabled": true})");
  ASSERT_EQ(on.status, 200) << on.body;

  // The agent carries this daemon's own address, not the default one.
  std::string plist = ReadAll(Plist());
  EXPECT_NE(plist.find("<string>--listen</string>"), std::string::npos) << plist;
  EXPECT_NE(plist.find("<string>" + d_->Addr() + "</string>"), std::string::npos) << plist;

  // Its copy finds this daemon running, names the right dashboard and
  // waits: no second line and no restart after the stand-in's 10 s throttle.
  ASSERT_TRUE(Eventually([&] { return AgentLog().find("this copy takes over when it stops") != std::string::npos; },
                         std::chrono::seconds(20)))
      << AgentLog();
  EXPECT_NE(AgentLog().find("Halvora is already running (dashboard: http://" + d_->Addr() + ")"), std::string::npos)
      << AgentLog();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  std::string log = AgentLog();
  EXPECT_EQ(Count(log, "Halvora is already running"), 1u) << log;
  EXPECT_EQ(log.find("starting it again"), std::string::npos) << log;
  EXPECT_EQ(log.find("make agent-stop"), std::string::npos) << log;

  // The daemon the user started stops: the agent's copy takes over on the
  // same address.
  ASSERT_EQ(d_->Stop(), 0);
  ASSERT_TRUE(Eventually([&] { return AgentLog().find("Halvora running") != std::string::npos; },
                         std::chrono::seconds(30)))
      << AgentLog();
  EXPECT_TRUE(Eventually([&] { return d_->Call("GET", "/api/status").status == 200; }, std::chrono::seconds(20)));

  // Unloading the agent ends its daemon.
  auto off = Launchctl({"unload", Plist()});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_TRUE(Eventually([&] { return d_->Call("GET", "/api/status").status == 0; }, std::chrono::seconds(30)));
}

TEST_F(DaemonAgent, ASecondCopyNamesTheRunningDashboardAndATakenPortNamesItsHolder) {
  ASSERT_TRUE(d_->Start(env_, /*withMount=*/false));

  // Same cache, no -listen: the running daemon's address, not the default.
  DaemonProcess second(HALVORA_BIN, {"-cache", d_->cache_, "-no-browser"}, {{"HOME", d_->home_}},
                       d_->root_ + "/second.log");
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_NE(second.Log().find("Halvora is already running (dashboard: http://" + d_->Addr() + ")."),
            std::string::npos)
      << second.Log();

  // Another cache on the same port: why, who, and what to do instead.
  DaemonProcess third(HALVORA_BIN, {"-cache", d_->root_ + "/cache2", "-listen", d_->Addr(), "-no-browser"},
                      {{"HOME", d_->home_}}, d_->root_ + "/third.log");
  auto st = third.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(*st, 0);
  const std::string want = "port " + std::to_string(d_->port_) + " is in use by another program (pid " +
                           std::to_string(d_->Pid()) + ": halvora, cache " + d_->cache_ +
                           "); stop it or pass -listen 127.0.0.1:";
  EXPECT_NE(third.Log().find(want), std::string::npos) << third.Log();
}

}  // namespace
}  // namespace halvora::testing
