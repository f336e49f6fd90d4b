/*
 * Checks RunningExecutables against a fake proc folder built from symbolic links and against the
 * live /proc.
 */
#include "base/running_programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"

namespace halvora::base {
namespace {

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(RunningExecutables, ReadsEachProcessExecutableAndDropsTheDeletedMark) {
  auto dir = MakeTempDir("hv-proc-");
  ASSERT_TRUE(dir);
  auto link = [&](const std::string& pid, const std::string& target) {
    ASSERT_TRUE(MakeDirs(*dir + "/" + pid, 0755));
    ASSERT_EQ(::symlink(target.c_str(), (*dir + "/" + pid + "/exe").c_str()), 0);
  };
  link("12", "/Applications/Foo.app/Contents/MacOS/Foo");
  // The returned path must lose its " (deleted)" mark.
  link("13", "/opt/Bar.app/Contents/MacOS/Bar (deleted)");
  // Absolute target, but the name is not all digits, so it is skipped.
  link("self", "/not/a/pid");
  // A relative target is dropped.
  link("14", "relative/path");
  ASSERT_TRUE(MakeDirs(*dir + "/15", 0755));  // no exe: a kernel thread

  auto got = RunningExecutables(*dir);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/Applications/Foo.app/Contents/MacOS/Foo",
                                           "/opt/Bar.app/Contents/MacOS/Bar"}));
  // A folder that cannot be listed gives an empty list, not an error.
  EXPECT_TRUE(RunningExecutables(*dir + "/missing").empty());
  (void)RemoveAll(*dir);
}

TEST(RunningExecutables, FindsThisTestOnTheRealMachine) {
  char buf[4096];
  // The test's own executable, as the kernel names it, must appear among the running ones.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(Has(RunningExecutables(), std::string(buf, static_cast<size_t>(n))));
}

}  // namespace
}  // namespace halvora::base
