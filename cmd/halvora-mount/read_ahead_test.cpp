#include "read_ahead.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "base/files.h"

namespace halvora::nfsmount {
namespace {

// The window is written to the entry of the device the path lives on, and
// a missing entry (no sysfs, or not root) is reported, not created.
TEST(ReadAheadTest, WritesTheWindowOfThePathsDevice) {
  auto dir = base::MakeTempDir("hv-readahead-");
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  std::string sysfs = *dir + "/bdi";
  std::string entry = sysfs + "/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  EXPECT_FALSE(RaiseReadAhead(*dir, 1024, sysfs));
  EXPECT_FALSE(base::ReadFile(entry + "/read_ahead_kb")) << "nothing made where no entry was";
  ASSERT_TRUE(base::MakeDirs(entry, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(entry + "/read_ahead_kb", "128\n", 0600));
  EXPECT_TRUE(RaiseReadAhead(*dir, 1024, sysfs));
  EXPECT_EQ(base::ReadFile(entry + "/read_ahead_kb").value_or(""), "1024");
  EXPECT_FALSE(RaiseReadAhead(*dir + "/missing", 1024, sysfs));
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace halvora::nfsmount
