// Calls that real programs make on the mounted drive, each answered the way
// a local disk answers it: links whose targets are too long to be sent.
// The daemon runs as a process and mounts its drive through halvora-mount.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

using namespace std::chrono_literals;

// The sockets a process holds, by inode.
std::set<std::string> Sockets(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char buf[64];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string_view(buf, n).starts_with("socket:")) out.emplace(buf, n);
  }
  ::closedir(d);
  return out;
}

class DriveCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
    ASSERT_TRUE(d_.Start());
    ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
    plain_ = d_.root_ + "/plain";
    ASSERT_TRUE(base::MakeDirs(plain_, 0755));
  }

  // Runs a Python program in the folder cwd. The time limit only ends a
  // hang: every call the program makes must be answered long before it.
  cmdrun::Output Python(const std::string& program, const std::vector<std::string>& args,
                        const std::string& cwd) {
    std::vector<std::string> argv = {"python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = cmdrun::SystemRunner().Run({.argv = argv, .dir = cwd, .timeout = 180s});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : cmdrun::Output{};
  }

  RunningDaemon d_{"hv-drive-calls-"};
  std::string plain_;
};

// A link the drive cannot keep is refused at once whatever the length of its
// target: one too long for a call record is not taken for a lost connection
// and sent again for ever, the calls behind it in the same folder are
// answered, and the mount program's connections to the daemon stay up.
TEST_F(DriveCalls, LinksWithTargetsOfAnyLengthAreRefusedAtOnceAndTheConnectionsStay) {
  const std::vector<pid_t> programs = MountProgramsUnder(d_.root_);
  ASSERT_EQ(programs.size(), 1u);
  const std::set<std::string> before = Sockets(programs[0]);
  ASSERT_FALSE(before.empty());

  // Each line: the target's length and the errno name the link got, then
  // whether a folder made, listed and removed beside it right after was.
  const char* program = R"(
import errno, os, sys
for n in map(int, sys.argv[1:]):
    try:
        os.symlink('t' * n, 'link-%d' % n)
        got = 'made'
    except OSError as e:
        got = errno.errorcode[e.errno]
    os.mkdir('after-%d' % n)
    beside = 'after-%d' % n in os.listdir('.')
    os.rmdir('after-%d' % n)
    print(n, got, 'answered' if beside else 'missing', flush=True)
)";
  struct Case {
    int length;
    const char* error;
  } cases[] = {
      {1, "EPERM"},
      {3900, "EPERM"},
      // Past what one call record of the mount program carries.
      {4000, "ENAMETOOLONG"},
      {4095, "ENAMETOOLONG"},
      // The kernel's own limit: never reaches the drive.
      {4096, "ENAMETOOLONG"},
  };
  std::vector<std::string> args;
  std::string want;
  for (const Case& c : cases) {
    args.push_back(std::to_string(c.length));
    want += std::to_string(c.length) + " " + c.error + " answered\n";
  }
  cmdrun::Output out = Python(program, args, d_.mount_);
  EXPECT_FALSE(out.timed_out) << "a call was never answered; got so far:\n" << out.out;
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // Links to a short target refused as the drive refuses every link; one
  // whose target cannot be sent, as a disk refuses a target it cannot hold.
  EXPECT_EQ(out.out, want);

  const std::set<std::string> after = Sockets(programs[0]);
  std::vector<std::string> lost;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << before.size()
                            << " connections to the daemon were dropped";
  EXPECT_EQ(MountProgramsUnder(d_.root_), programs);
}

}  // namespace
}  // namespace halvora::testing
