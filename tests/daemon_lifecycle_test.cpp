// The daemon as a process: single instance per cache directory, signals,
// exit statuses and the lines it logs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "daemon_process.h"

namespace halvora::testing {
namespace {

class DaemonLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *base::MakeTempDir("hv-daemon-");
    home_ = root_ + "/home";
    ASSERT_TRUE(base::MakeDirs(home_, 0755));
    cache_ = root_ + "/cache";
    port_ = FreePort();
    // A stand-in for the desktop opener that records what it was asked to open.
    bin_ = root_ + "/bin";
    ASSERT_TRUE(base::MakeDirs(bin_, 0755));
    std::ofstream(bin_ + "/xdg-open") << "#!/bin/sh\necho \"$@\" >> " << root_ << "/opened\n";
    chmod((bin_ + "/xdg-open").c_str(), 0755);
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  std::unique_ptr<DaemonProcess> Start(const std::string& name, std::vector<std::string> extra = {"-no-browser"}) {
    std::vector<std::string> args = {"-cache", cache_, "-mount", root_ + "/mnt", "-listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string path = bin_ + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    return std::make_unique<DaemonProcess>(HALVORA_BIN, args,
                                           std::map<std::string, std::string>{{"HOME", home_}, {"PATH", path}},
                                           root_ + "/" + name + ".log");
  }

  std::string root_, home_, cache_, bin_;
  int port_ = 0;
};

TEST_F(DaemonLifecycle, SecondInstanceReportsAndExitsZeroWhileFirstRuns) {
  auto first = Start("first");
  ASSERT_TRUE(first->WaitForLog("Halvora running")) << first->Log();
  struct stat st;
  ASSERT_EQ(stat(cache_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the cache directory is private";

  // Without a launch agent: one line, and the dashboard is opened.
  auto second = Start("second", {});
  EXPECT_EQ(second->Wait(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_NE(second->Log().find("Halvora is already running (dashboard: " + url + ")."), std::string::npos)
      << second->Log();
  EXPECT_EQ(second->Log().find("launchd agent"), std::string::npos);
  for (int i = 0; i < 100 && ReadAll(root_ + "/opened").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReadAll(root_ + "/opened"), url + "\n");

  // With the agent's plist present the hint lines follow; -no-browser opens nothing.
  ASSERT_TRUE(base::MakeDirs(home_ + "/Library/LaunchAgents", 0755));
  std::ofstream(home_ + "/Library/LaunchAgents/com.halvora.daemon.plist") << "x";
  auto third = Start("third");
  EXPECT_EQ(third->Wait(), 0);
  EXPECT_NE(third->Log().find("It is managed by the launchd agent"), std::string::npos) << third->Log();
  EXPECT_NE(third->Log().find("make agent-stop"), std::string::npos);

  // The first one kept running and still stops cleanly.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_NE(first->Log().find("Received terminated, shutting down cleanly..."), std::string::npos);
  EXPECT_NE(first->Log().find("Halvora stopped cleanly."), std::string::npos);
  EXPECT_EQ(ReadAll(root_ + "/opened"), url + "\n");
}

TEST_F(DaemonLifecycle, EachStopSignalShutsDownAndReleasesTheLock) {
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    auto d = Start("sig" + std::to_string(sig));
    ASSERT_TRUE(d->WaitForLog("Halvora running")) << d->Log();
    d->Signal(sig);
    EXPECT_EQ(d->Wait(), 0) << d->Log();
    std::string log = d->Log();
    EXPECT_NE(log.find("Halvora stopped cleanly."), std::string::npos) << log;
    // Every line carries the date-and-time prefix.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      ASSERT_GE(line.size(), 20u) << line;
      EXPECT_EQ(line[4], '/') << line;
      EXPECT_EQ(line[19], ' ') << line;
    }
  }
}

TEST_F(DaemonLifecycle, FatalStartAndBadFlags) {
  std::ofstream(root_ + "/plainfile") << "x";
  cache_ = root_ + "/plainfile/cache";
  auto d = Start("fatal");
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_NE(d->Log().find("Failed to initialize cache directories: "), std::string::npos) << d->Log();

  auto bad = Start("badflag", {"-no-such-flag"});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_NE(bad->Log().find("-stale-days"), std::string::npos) << "usage lists the flags";

  auto badval = Start("badval", {"-stale-days", "many"});
  EXPECT_EQ(badval->Wait(), 2);
}

}  // namespace
}  // namespace halvora::testing
