#include "macos/root_label.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace halvora::macos {
namespace {

TEST(RootLabel, UdevEscapesComeBack) {
  const struct {
    const char* link;
    const char* label;
  } cases[] = {
      {"Data", "Data"},
      {"My\\x20Disk", "My Disk"},
      {"a\\x2fb", "a/b"},
      {"\\x5Cx20", "\\x20"},  // an escaped backslash is not read twice
      {"tail\\x2", "tail\\x2"},
      {"bad\\xzz", "bad\\xzz"},
      {"\\x", "\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeUdevName(c.link), c.label) << c.link;
}

// Links to two character devices stand in for the disks: the label of the
// one asked for is found, unescaped; a device with no link has no label.
TEST(RootLabel, FindsTheLinkOfTheDevice) {
  auto dir = base::MakeTempDir("root-label");
  ASSERT_TRUE(dir);
  ASSERT_EQ(::symlink("/dev/zero", (*dir + "/Other").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (*dir + "/Root\\x20Disk").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", (*dir + "/Broken").c_str()), 0);
  struct stat null_dev {}, full_dev {};
  ASSERT_EQ(::stat("/dev/null", &null_dev), 0);
  ASSERT_EQ(::stat("/dev/full", &full_dev), 0);
  EXPECT_EQ(LabelOfDevice(*dir, null_dev.st_rdev), "Root Disk");
  EXPECT_EQ(LabelOfDevice(*dir, full_dev.st_rdev), std::nullopt);
  EXPECT_EQ(LabelOfDevice(*dir + "/missing", null_dev.st_rdev), std::nullopt);
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace halvora::macos
