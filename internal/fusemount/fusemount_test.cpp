// Tests of the mount table reader and the unmount steps. The unmount tests
// mount a real tmpfs and so run only as root.
#include "fusemount/fusemount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <regex.h>

#include <gtest/gtest.h>

#include "base/files.h"

namespace halvora::fusemount {
namespace {

// Creates a fresh temporary folder and removes the whole tree when the test ends.
class TempDir {
 public:
  TempDir() { path_ = *base::MakeTempDir("fusemount-test"); }
  ~TempDir() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(MountInfoTest, ParsesFieldsAndEscapes) {
  // The fourth line has too few fields and the fifth lacks the " - " separator, so only three
  // entries come out. The second line's "\040" must decode to a space.
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "45 22 0:40 / /home/u/Halvora\\040Drive rw,nosuid - fuse.halvora Halvora:/Halvora rw\n"
      "46 22 0:41 / /tmp/x rw shared:7 master:2 - tmpfs tmp\\134fs rw\n"
      "garbage line\n"
      "47 22 0:42 / /no/dash rw tmpfs none rw\n";
  auto entries = ParseMountInfo(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].fs_type, "ext4");
  EXPECT_EQ(entries[1].mount_point, "/home/u/Halvora Drive");
  EXPECT_EQ(entries[1].source, "Halvora:/Halvora");
  // The device is built from the line's "0:40" major:minor field.
  EXPECT_EQ(entries[1].device, makedev(0, 40));
  EXPECT_TRUE(IsOurs(entries[1]));
  EXPECT_EQ(entries[2].source, "tmp\\fs");  // optional fields skipped, backslash unescaped
  EXPECT_EQ(entries[2].fs_type, "tmpfs");
  EXPECT_FALSE(IsOurs(entries[2]));
}

TEST(MountInfoTest, FindsTopmostMountThroughLinkedAndUncleanPaths) {
  TempDir dir;
  const std::string real = dir.path() + "/real";
  ASSERT_TRUE(base::MakeDirs(real + "/Halvora", 0755));
  ASSERT_EQ(::symlink(real.c_str(), (dir.path() + "/link").c_str()), 0);
  char buf[PATH_MAX];
  ASSERT_NE(::realpath(real.c_str(), buf), nullptr);
  const std::string mp = std::string(buf) + "/Halvora";
  const std::string table = dir.path() + "/mountinfo";
  // Both lines mount at mp, and the second has the first as parent, so it is the one on top.
  ASSERT_TRUE(base::WriteFileAtomic(
      table,
      "45 22 0:40 / " + mp + " rw - tmpfs first rw\n" +
          "46 45 0:41 / " + mp + " rw - fuse.halvora Halvora:/Halvora rw\n",
      0644));

  // The exact path, one with a trailing slash, one through the symbolic link and one with "." and
  // ".." all reach the same table spelling.
  for (const std::string& asked :
       {mp, mp + "/", dir.path() + "/link/Halvora", dir.path() + "/link/./x/../Halvora/"}) {
    SCOPED_TRACE(asked);
    auto e = FindMount(asked, table);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->source, "Halvora:/Halvora");  // the later mount hides the earlier
    EXPECT_EQ(MountSource(asked, table), "Halvora:/Halvora");
  }
  // Matching is exact, so a folder below a mount point is not itself mounted.
  EXPECT_FALSE(IsMounted(mp + "/sub", table));
  // The missing parent makes realpath fail, and the cleaned path is in no line of the table.
  EXPECT_FALSE(IsMounted(dir.path() + "/missing/Halvora", table));
  EXPECT_EQ(MountTablePath("/no/such/parent/../x/"), "/no/such/x");
}

TEST(MountProcessPatternTest, MatchesOnlyTheProgramServingThatPath) {
  // Cleaning drops the trailing slash, and '.', '(', ')', '[' and ']' get backslashes.
  const std::string pattern = MountProcessPattern("/tmp/a.b(c)/Drive [1]/");
  EXPECT_EQ(pattern, "halvora-mount .* /tmp/a\\.b\\(c\\)/Drive \\[1\\]$");
  // pkill matches with POSIX extended expressions; so does this test.
  regex_t re;
  ASSERT_EQ(regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0);
  auto matches = [&](const std::string& s) { return regexec(&re, s.c_str(), 0, nullptr, 0) == 0; };
  // The arguments end in a space because the pattern puts one between ".*" and the path.
  const std::string args = "/usr/lib/halvora/halvora-mount -o port=8788,mountport=8788 Halvora:/Halvora ";
  EXPECT_TRUE(matches(args + "/tmp/a.b(c)/Drive [1]"));
  EXPECT_FALSE(matches(args + "/tmp/aXb(c)/Drive [1]"));
  // The '$' anchor rejects a longer path under the same folder.
  EXPECT_FALSE(matches(args + "/tmp/a.b(c)/Drive [1]/inner"));
  // Without the program name, even the exact path does not match.
  EXPECT_FALSE(matches("vim /tmp/a.b(c)/Drive [1]"));
  regfree(&re);
}

class UnmountTest : public ::testing::Test {
 protected:
  // The test is skipped without root or where a tmpfs cannot be mounted, so the tests below always
  // start with a real mount.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mp_ = dir_.path() + "/mnt";
    ASSERT_TRUE(base::MakeDirs(mp_, 0755));
    if (::mount("halvora-test", mp_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
  }
  void TearDown() override {
    // A mount a failed test left behind is detached so the temporary folder can be removed.
    if (!mp_.empty() && IsMounted(mp_)) ::umount2(mp_.c_str(), MNT_DETACH);
  }
  TempDir dir_;
  std::string mp_;
};

// fusermount3 refuses what it did not mount; the fake stands in for that.
cmdrun::FakeRunner RefusingRunner() {
  // Every command exits 1 with this stderr, so only the system-call steps can remove the tmpfs.
  return cmdrun::FakeRunner([](const cmdrun::Command&) -> base::Result<cmdrun::Output> {
    cmdrun::Output out;
    out.exit_code = 1;
    out.err = "fusermount3: not mounted by us\n";
    return out;
  });
}

TEST_F(UnmountTest, PoliteFailureKeepsTheMountAndSaysWhy) {
  auto runner = RefusingRunner();
  // Without force, only the polite step runs, and its error must carry the runner's stderr.
  auto st = Unmount(mp_, /*force=*/false, runner);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("not mounted by us"), std::string::npos);
  EXPECT_TRUE(IsMounted(mp_));
  ASSERT_EQ(runner.calls().size(), 1u);
  // The command is given the table spelling of the path, not the path as asked.
  EXPECT_EQ(runner.calls()[0].argv.back(), MountTablePath(mp_));
}

TEST_F(UnmountTest, ForceUnmountsEvenWithAFileHeldOpen) {
  // The idle pass and then the busy pass each start from a mounted tmpfs, remounting when the
  // previous pass removed it.
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    if (!IsMounted(mp_)) {
      ASSERT_EQ(::mount("halvora-test", mp_.c_str(), "tmpfs", 0, "size=1m"), 0);
    }
    // In the busy pass, an open file keeps the mount in use while Unmount runs.
    int fd = busy ? ::open((mp_ + "/held").c_str(), O_CREAT | O_RDWR, 0644) : -1;
    auto runner = RefusingRunner();
    auto st = Unmount(mp_, /*force=*/true, runner);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    EXPECT_FALSE(IsMounted(mp_));
    if (fd >= 0) {
      // Detached, not destroyed: the holder can still finish its work.
      EXPECT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
  }
}

TEST_F(UnmountTest, NothingMountedIsSuccessWithoutRunningAnything) {
  // The tmpfs is unmounted first, so Unmount finds nothing and must not call the runner at all.
  ASSERT_EQ(::umount2(mp_.c_str(), 0), 0);
  auto runner = RefusingRunner();
  EXPECT_TRUE(Unmount(mp_, /*force=*/true, runner).has_value());
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace halvora::fusemount
