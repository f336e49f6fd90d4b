/*
 * Runs ChildDaemon, BundledDaemon and ToolLaunchctl against real processes and files in a
 * temporary folder. The children are /bin/sh scripts whose output or trap handlers show what
 * happened. WaitFor polls every 20 ms for up to 60 s, so waits for a child to start or end do not
 * fail on a slow machine.
 */
#include "Halvora/service/daemon_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "cmdrun/runner.h"

namespace halvora::app {
namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitFor(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return cond();
}

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("app-host");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string dir_;
};

// The agent's daemon writes to the same log: the child appends after what
// is there, never over it.
TEST_F(Host, ChildAppendsToTheLogAndQuittingEndsIt) {
  const std::string log = dir_ + "/daemon.err.log";
  ASSERT_TRUE(base::WriteFileAtomic(log, "agent line\n", 0644));
  ChildDaemon child;
  // exec makes sleep replace the shell, so the SIGTERM below reaches the long-running process
  // itself.
  child.Start({"/bin/sh", "-c", "echo child line; echo child error >&2; exec sleep 300"}, log);
  ASSERT_TRUE(WaitFor([&] {
    auto t = base::ReadFile(log);
    return t && t->find("child error\n") != std::string::npos && t->find("child line\n") != std::string::npos;
  }));
  // The line written before the child started is still first, so the child appended to the log.
  EXPECT_TRUE(base::ReadFile(log)->starts_with("agent line\n"));
  EXPECT_TRUE(child.Running());
  child.Terminate();
  EXPECT_TRUE(WaitFor([&] { return !child.Running(); }));
  // The slot is already reaped, so this call sends no signal.
  child.Terminate();  // an ended child is left alone
}

// A child started after one that ended (Try Again) is the one that runs,
// and the one quitting waits for.
TEST_F(Host, ChildAfterOneThatEndedIsTrackedAndEndedInItsTurn) {
  ChildDaemon child;
  // The first child exits at once. The second Start must clear reaped for the new pid, or Running
  // would report false.
  child.Start({"/bin/sh", "-c", "exit 1"}, dir_ + "/log");
  ASSERT_TRUE(WaitFor([&] { return !child.Running(); }));
  child.Start({"/bin/sh", "-c", "exec sleep 300"}, dir_ + "/log");
  EXPECT_TRUE(child.Running());
  EXPECT_TRUE(child.TerminateAndWait(std::chrono::seconds(60)));
  EXPECT_FALSE(child.Running());
}

// Quitting waits for the daemon's own shutdown (its unmount) to finish, and
// gives up waiting rather than kill a daemon that takes longer.
TEST_F(Host, QuittingWaitsForTheChildsOwnShutdownAndNeverKillsIt) {
  const std::string log = dir_ + "/log", marker = dir_ + "/cleaned";
  ChildDaemon child;
  // The TERM trap sleeps a second before writing the marker, so a wait that returned early would
  // find no marker.
  child.Start({"/bin/sh", "-c", "trap 'sleep 1; echo done > " + marker + "; exit 0' TERM; echo up; while :; do sleep 0.1; done"},
              log);
  // Waits for "up" so the trap is installed before the signal is sent.
  ASSERT_TRUE(WaitFor([&] { auto t = base::ReadFile(log); return t && t->find("up") != std::string::npos; }));
  EXPECT_TRUE(child.TerminateAndWait(60s));
  EXPECT_TRUE(base::ReadFile(marker).has_value()) << "returned before the child's own shutdown ran";
  EXPECT_FALSE(child.Running());
  EXPECT_TRUE(child.TerminateAndWait(1ms));  // an ended child is left alone

  ChildDaemon stubborn;
  // This shell ignores TERM and ends by itself after 10 s. The 100 ms wait must time out and leave
  // it running until then.
  stubborn.Start({"/bin/sh", "-c", "trap '' TERM; echo up; sleep 10"}, dir_ + "/log2");
  ASSERT_TRUE(WaitFor([&] { auto t = base::ReadFile(dir_ + "/log2"); return t && t->find("up") != std::string::npos; }));
  EXPECT_FALSE(stubborn.TerminateAndWait(100ms));
  EXPECT_TRUE(stubborn.Running()) << "a daemon that outlasts the wait was killed";
  EXPECT_TRUE(WaitFor([&] { return !stubborn.Running(); }));
}

TEST_F(Host, ChildThatCannotStartIsNoFailure) {
  ChildDaemon child;
  // The program does not exist, so Start gets no pid; Terminate and Running then work on the
  // untouched slot.
  child.Start({dir_ + "/missing"}, dir_ + "/log");
  child.Terminate();
  EXPECT_TRUE(WaitFor([&] { return !child.Running(); }));
}

TEST_F(Host, BundledDaemonIsBesideTheAppOrInTheBuildTree) {
  ASSERT_TRUE(base::MakeDirs(dir_ + "/cmd/halvora-app", 0755));
  ASSERT_TRUE(base::MakeDirs(dir_ + "/cmd/halvora", 0755));
  const std::string app = dir_ + "/cmd/halvora-app/halvora-app";
  EXPECT_EQ(BundledDaemon(app), std::nullopt);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/cmd/halvora/halvora", "#!/bin/sh\n", 0755));
  // The "../halvora/halvora" candidate comes back cleaned, without the ".." step.
  EXPECT_EQ(BundledDaemon(app), dir_ + "/cmd/halvora/halvora");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/cmd/halvora-app/halvora", "#!/bin/sh\n", 0755));
  // Once the app folder holds an executable copy, it wins. Below, the same file without execute
  // permission falls back to the build tree.
  EXPECT_EQ(BundledDaemon(app), dir_ + "/cmd/halvora-app/halvora");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/cmd/halvora-app/halvora", "not a program\n", 0644));
  EXPECT_EQ(BundledDaemon(app), dir_ + "/cmd/halvora/halvora");
}

TEST(ToolLaunchctlRun, ProgramThatCannotStartIsMinusOne) {
  cmdrun::SetToolPath("/bin/launchctl", "/nonexistent/launchctl");
  // A missing program cannot start, so the result is -1; /bin/false runs, and its exit code 1 is
  // passed through.
  EXPECT_EQ(ToolLaunchctl().Run({"print", "gui/0/x"}), -1);
  cmdrun::SetToolPath("/bin/launchctl", "/bin/false");
  EXPECT_EQ(ToolLaunchctl().Run({"print", "gui/0/x"}), 1);
  cmdrun::ResetToolPaths();
}

}  // namespace
}  // namespace halvora::app
