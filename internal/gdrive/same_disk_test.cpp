// When a move to the cloud frees nothing: only the simulated cloud, and only
// when its folder shares a device with one of the local folders. /proc
// stands in for a folder on another device.
#include "gdrive/same_disk.h"

#include <sys/statvfs.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"

namespace halvora::gdrive {
namespace {

TEST(WhyMovesFreeNothing, OnlyTheSimulatedCloudSharingADevice) {
  auto tmp = base::MakeTempDir("same-disk");
  ASSERT_TRUE(tmp) << tmp.error().message();
  const std::string root = *tmp;
  const std::string cache = root + "/cache", cloud = cache + "/simulated-cloud", home = root + "/home";
  ASSERT_TRUE(base::MakeDirs(cloud, 0755));
  ASSERT_TRUE(base::MakeDirs(home, 0755));

  struct Case {
    const char* what;
    std::string provider;
    std::string cloudDir;
    std::vector<std::string> local;
    bool freesNothing;
  } cases[] = {
      {"the sandbox inside the cache folder", "simulated", cloud, {cache, home}, true},
      {"the sandbox on the home's device only", "simulated", cloud, {"/proc", home}, true},
      {"the sandbox on another device", "simulated", "/proc", {cache, home}, false},
      {"Google, whatever the folders", "gdrive", cloud, {cache, home}, false},
      {"a sandbox folder that is gone", "simulated", root + "/missing", {cache, home}, false},
      {"a local folder that is gone", "simulated", cloud, {root + "/missing", "/proc"}, false},
  };
  for (const Case& c : cases) {
    std::string why = WhyMovesFreeNothing(c.provider, c.cloudDir, c.local);
    EXPECT_EQ(why, c.freesNothing ? kMovesFreeNothing : "") << c.what;
  }
  (void)base::RemoveAll(root);
}

// The sandbox's room is its disk's free space only when that disk is not
// one the drive counts already; otherwise it has none to add.
TEST(RoomBeside, TheFreeSpaceOfAnotherDiskOnly) {
  auto tmp = base::MakeTempDir("room-beside");
  ASSERT_TRUE(tmp) << tmp.error().message();
  const std::string root = *tmp;
  const std::string cache = root + "/cache", cloud = cache + "/simulated-cloud";
  ASSERT_TRUE(base::MakeDirs(cloud, 0755));
  struct statvfs other {};
  ASSERT_EQ(::statvfs("/proc", &other), 0);

  struct Case {
    const char* what;
    std::string cloudDir;
    std::vector<std::string> local;
    std::optional<int64_t> room;
  } cases[] = {
      {"inside the cache folder", cloud, {cache}, std::nullopt},
      {"on the home's disk", cloud, {"/proc", root}, std::nullopt},
      {"on a disk of its own", "/proc", {cache}, static_cast<int64_t>(other.f_bavail) * static_cast<int64_t>(other.f_frsize)},
      {"a folder that is gone", root + "/missing", {"/proc"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RoomBeside(c.cloudDir, c.local), c.room) << c.what;
  (void)base::RemoveAll(root);
}

}  // namespace
}  // namespace halvora::gdrive
