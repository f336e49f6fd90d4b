// The opener (xdg-open found on the search path, started without waiting),
// process paths and the dataless test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "macos/opener.h"
#include "macos/platform.h"
#include "macos/process_path.h"

namespace halvora::macos {
namespace {

// Restores the real set and the real tool table after every test, so a fake runner, tool path or
// dataless rule from one test never reaches the next.
class PlatformTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetPlatform();
    cmdrun::ResetToolPaths();
  }
};

TEST_F(PlatformTest, OpenersStartXdgOpenWithOneArgument) {
  auto runner = std::make_shared<cmdrun::FakeRunner>();
  std::vector<std::string> asked;
  // The fake lookup records each name it is asked for and answers /usr/bin/<name>, so the test
  // sees both the lookup and the argv built from its answer.
  SetPlatform({.runner = runner, .find_tool = [&](const std::string& name) -> base::Result<std::string> {
                 asked.push_back(name);
                 return "/usr/bin/" + name;
               }});
  ASSERT_TRUE(OpenInFinder("/home/u/My Drive"));
  // The '?' and '&' of the address reach the opener inside one argument, with no shell between to
  // split or interpret them.
  ASSERT_TRUE(OpenURL("http://127.0.0.1:8787/?a=1&b=2"));
  EXPECT_EQ(asked, (std::vector<std::string>{"xdg-open", "xdg-open"}));
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/xdg-open", "/home/u/My Drive"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/usr/bin/xdg-open", "http://127.0.0.1:8787/?a=1&b=2"}));

  // With a lookup that fails, OpenURL passes on that error's kind and never calls the runner: its
  // count stays at the 2 of the first half.
  SetPlatform({.runner = runner, .find_tool = [](const std::string& name) -> base::Result<std::string> {
                 return base::Fail("exec: \"" + name + "\": executable file not found in $PATH",
                                   base::ErrorKind::kNotFound);
               }});
  auto s = OpenURL("http://127.0.0.1:8787/");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(runner->calls().size(), 2u);
}

// Starting must return before the opener ends. The fake script loops until the gate file exists,
// so a start that waited would never get to create the gate.
TEST_F(PlatformTest, OpenerDoesNotWait) {
  auto dir = base::MakeTempDir("hv-open");
  ASSERT_TRUE(dir);
  const std::string script = *dir + "/xdg-open";
  const std::string gate = *dir + "/gate";
  const std::string out = *dir + "/opened";
  // The fake opener blocks until the test lets it go, then records its
  // argument (whole: the file appears only once written).
  ASSERT_TRUE(base::WriteFileAtomic(
      script, "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do sleep 0.02; done\necho \"$1\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n", 0755));
  cmdrun::SetToolPath("xdg-open", script);

  ASSERT_TRUE(OpenInFinder("/srv/a b"));
  struct stat st;
  // Nothing is recorded yet, because the gate is still shut when OpenInFinder has already
  // returned.
  EXPECT_NE(::stat(out.c_str(), &st), 0);
  ASSERT_TRUE(base::WriteFileAtomic(gate, "", 0600));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for at most five seconds. The script writes to a .tmp name and renames it, so the file
  // is whole once stat sees it.
  while (::stat(out.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto got = base::ReadFile(out);
  ASSERT_TRUE(got);
  // The path with its space arrives as the single argument "/srv/a b", followed by echo's newline.
  EXPECT_EQ(*got, "/srv/a b\n");
  (void)base::RemoveAll(*dir);
}

TEST_F(PlatformTest, ProcessPaths) {
  std::string self = ExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  // The test binary is named macos_test, and its own exe link must be absolute and end in that
  // name.
  EXPECT_EQ(self.substr(self.rfind('/') + 1), "macos_test");
  EXPECT_EQ(ProcessPath(::getpid()), self);
  // Ids of zero or below return empty before /proc is read; the last case counts on no live
  // process having id 0x3fffffff, so its link cannot be read.
  EXPECT_EQ(ProcessPath(0), "");
  EXPECT_EQ(ProcessPath(-1), "");
  EXPECT_EQ(ProcessPath(0x3fffffff), "");
}

TEST_F(PlatformTest, DatalessIsFalseUnlessReplaced) {
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
  EXPECT_FALSE(IsDataless(st));
  // A rule that calls every non-empty file dataless flips the answer for the same stat, which
  // shows IsDataless asks the current set.
  SetPlatform({.is_dataless = [](const struct stat& s) { return s.st_size > 0; }});
  EXPECT_TRUE(IsDataless(st));
}

// The real machine answers every question when nothing is replaced, and a
// replaced member answers alone: the rest stay real.
TEST_F(PlatformTest, RealMachineUnlessAMemberIsReplaced) {
  auto real = CurrentPlatform();
  EXPECT_EQ(real->process_path(::getpid()), ExecutablePath());
  EXPECT_GT(real->disk_usage("/").TotalBytes, 0u);
  auto mounts = real->mount_table();
  ASSERT_TRUE(mounts);
  EXPECT_FALSE(mounts->empty());
  // The real clock agrees with the system clock to within a minute.
  EXPECT_LT(std::chrono::abs(real->now() - std::chrono::system_clock::now()), std::chrono::minutes(1));

  // Only disk_usage is replaced; the test expects 500 free bytes from these counts.
  SetPlatform({.disk_usage = [](const std::string&) { return DiskUsageFromCounts(10, 5, 100); }});
  auto p = CurrentPlatform();
  EXPECT_EQ(p->disk_usage("/").FreeBytes, 500u);
  // The members left empty in the second set still answer from the real machine.
  EXPECT_EQ(p->process_path(::getpid()), ExecutablePath());
}

// The servers' peer rule asks the platform who owns a client's socket.
TEST_F(PlatformTest, PeerRuleAsksThePlatformForTheSocketOwner) {
  PeerInfo loopback;
  auto* in = reinterpret_cast<sockaddr_in*>(&loopback.peer);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<uint32_t> owner;
  SetPlatform({.socket_uid = [&](const PeerInfo&) { return owner; }});
  // The expected answers for a loopback client are: refused when its owner is unknown, allowed for
  // the same uid or root, refused for another user.
  EXPECT_FALSE(LocalPeerAllowed(loopback, 1000)) << "owner unknown";
  owner = 1000;
  EXPECT_TRUE(LocalPeerAllowed(loopback, 1000));
  owner = 0;
  EXPECT_TRUE(LocalPeerAllowed(loopback, 1000)) << "root";
  owner = 1001;
  EXPECT_FALSE(LocalPeerAllowed(loopback, 1000)) << "another user";
}

}  // namespace
}  // namespace halvora::macos
