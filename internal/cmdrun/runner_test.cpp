#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/files.h"
#include "cmdrun/runner.h"

namespace halvora::cmdrun {
namespace {

TEST(SystemRunnerTest, ArgvIsNeverAShellString) {
  SystemRunner r;
  auto out = r.Run({.argv = {"/bin/echo", "a b", "$(touch /tmp/hv-never)", ";", "c"}});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok());
  EXPECT_EQ(out->out, "a b $(touch /tmp/hv-never) ; c\n");
  EXPECT_NE(::access("/tmp/hv-never", F_OK), 0);
}

TEST(SystemRunnerTest, SeparatesStreamsExitStatusInputEnvAndDir) {
  SystemRunner r;
  auto out = r.Run({.argv = {"sh", "-c", "cat; echo err >&2; echo \"$HV_X $PWD\"; exit 3"},
                    .env = {"HV_X=first", "HV_X=second"},
                    .dir = "/tmp",
                    .input = "in\n"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, "in\nsecond /tmp\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->Describe(), "exit status 3");
  EXPECT_FALSE(out->AsStatus());
}

TEST(SystemRunnerTest, TimeoutKillsTheWholeProcessGroup) {
  SystemRunner r;
  auto start = std::chrono::steady_clock::now();
  // The grandchild would keep the pipe open for 30 s if only the child died.
  auto out = r.Run({.argv = {"sh", "-c", "sleep 30 & sleep 30; echo never"},
                    .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->Describe(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SystemRunnerTest, MissingProgramAndStopToken) {
  SystemRunner r;
  auto out = r.Run({.argv = {"hv-no-such-program"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), base::ErrorKind::kNotFound);

  std::stop_source src;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    src.request_stop();
  });
  auto slept = r.Run({.argv = {"sleep", "30"}}, src.get_token());
  t.join();
  ASSERT_TRUE(slept);
  EXPECT_FALSE(slept->ok());
}

TEST(SystemRunnerTest, DaemonDescriptorsDoNotLeak) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SystemRunner r;
  auto out = r.Run({.argv = {"sh", "-c", "ls /proc/self/fd | wc -l"}});
  ::close(fd);
  ASSERT_TRUE(out);
  // 0, 1, 2 and the descriptor ls uses for the listing.
  EXPECT_LE(std::stoi(out->out), 4);
}

TEST(FakeRunnerTest, RecordsCallsAndToolTable) {
  FakeRunner f([](const Command& c) -> base::Result<Output> {
    Output o;
    o.exit_code = c.argv[0] == "fail" ? 1 : 0;
    o.out = "ok";
    return o;
  });
  EXPECT_TRUE(f.Run({.argv = {"x", "y"}})->ok());
  EXPECT_FALSE(f.Run({.argv = {"fail"}})->ok());
  ASSERT_EQ(f.calls().size(), 2u);
  EXPECT_EQ(f.calls()[0].argv[1], "y");

  EXPECT_EQ(ToolPath("/usr/bin/mdls"), "/usr/bin/mdls");
  SetToolPath("/usr/bin/mdls", "/tmp/fake-mdls");
  EXPECT_EQ(ToolPath("/usr/bin/mdls"), "/tmp/fake-mdls");
  ResetToolPaths();
  EXPECT_EQ(ToolPath("/usr/bin/mdls"), "/usr/bin/mdls");
}

// launchctl does not exist here: its entries fall back to our stand-in,
// found on PATH when it is not beside this program; the table still wins.
TEST(ToolTableTest, LaunchctlFallsBackToTheStandIn) {
  if (::access("/bin/launchctl", X_OK) == 0) GTEST_SKIP() << "this machine has a launchctl";
  auto dir = base::MakeTempDir("hv-tools-");
  ASSERT_TRUE(dir);
  const std::string standin = *dir + "/halvora-launchctl";
  ASSERT_TRUE(base::WriteFileAtomic(standin, "#!/bin/sh\n", 0755));
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", dir->c_str(), 1);
  EXPECT_EQ(ToolPath("/bin/launchctl"), standin);
  EXPECT_EQ(ToolPath("launchctl"), standin);
  EXPECT_EQ(ToolPath("/usr/bin/mdls"), "/usr/bin/mdls");
  SetToolPath("/bin/launchctl", "/tmp/fake-launchctl");
  EXPECT_EQ(ToolPath("/bin/launchctl"), "/tmp/fake-launchctl");
  ResetToolPaths();
  // A launchctl of the machine's own on PATH is used as it is.
  ASSERT_TRUE(base::WriteFileAtomic(*dir + "/launchctl", "#!/bin/sh\n", 0755));
  EXPECT_EQ(ToolPath("launchctl"), "launchctl");
  ::setenv("PATH", saved.c_str(), 1);
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace halvora::cmdrun
