// Calls that real programs make on the mounted drive, each answered the way
// a local disk answers it: links whose targets are too long to be sent, and
// folders nested far deeper than one path can name, beside a plain folder.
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

// Folders made one relative name at a time go as deep on the drive as in a
// plain folder, far past the 4,096 bytes one path may have: a file at the
// bottom is written, renamed, read and listed, the daemon's API lists that
// folder, and rm and find handle the chain.
TEST_F(DriveCalls, FoldersNestPastAnyPathLengthAsInAPlainFolder) {
  // 65 levels of 200-byte names: a path of 13,065 bytes below the start.
  const char* program = R"(
import os, sys
name = 'n' * 200
depth = 0
try:
    for depth in range(1, int(sys.argv[1]) + 1):
        os.mkdir(name)
        os.chdir(name)
    with open('bottom.txt', 'w') as f:
        f.write('at the bottom\n')
    os.rename('bottom.txt', 'moved.txt')
    os.mkdir('sub')
    os.rmdir('sub')
    with open('moved.txt') as f:
        print('read', f.read().strip())
    print('listed', sorted(os.listdir('.')))
    print('size', os.stat('moved.txt').st_size)
    print('ino', os.stat('.').st_ino, file=sys.stderr)
    for up in range(depth):
        os.chdir('..')
    print('back up', sorted(os.listdir('.')) == [name])
except OSError as e:
    print('stopped at level', depth, e.strerror)
)";
  constexpr int kLevels = 65;
  cmdrun::Output plain = Python(program, {std::to_string(kLevels)}, plain_);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_EQ(plain.out,
            "read at the bottom\nlisted ['moved.txt']\nsize 14\nback up True\n");
  cmdrun::Output drive = Python(program, {std::to_string(kLevels)}, d_.mount_);
  EXPECT_FALSE(drive.timed_out) << drive.out;
  EXPECT_EQ(drive.exit_code, 0) << drive.err;
  EXPECT_EQ(drive.out, plain.out);

  // The daemon keeps the bottom folder as any other: its API lists it.
  ASSERT_TRUE(drive.err.starts_with("ino ")) << drive.err;
  const std::string inode = drive.err.substr(4, drive.err.find('\n') - 4);
  Reply listed = d_.Call("GET", "/api/files?inode=" + inode);
  ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
  ASSERT_EQ(listed.json["nodes"].size(), 1u) << listed.body.substr(0, 300);
  EXPECT_EQ(listed.json["nodes"][0]["name"], "moved.txt");
  EXPECT_EQ(listed.json["path"].get<std::string>().size(), size_t{kLevels * 201});

  for (const std::string& where : {plain_, d_.mount_}) {
    SCOPED_TRACE(where);
    auto found = cmdrun::SystemRunner().Run({.argv = {"find", ".", "-name", "moved.txt"}, .dir = where, .timeout = 180s});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->exit_code, 0) << found->err.substr(0, 300);
    EXPECT_TRUE(found->out.ends_with("/moved.txt\n")) << found->out.substr(0, 300);
    auto removed = cmdrun::SystemRunner().Run(
        {.argv = {"rm", "-rf", "--", std::string(200, 'n')}, .dir = where, .timeout = 180s});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->exit_code, 0) << removed->err.substr(0, 300);
    EXPECT_TRUE(base::DirNames(where).empty());
  }
}

}  // namespace
}  // namespace halvora::testing
