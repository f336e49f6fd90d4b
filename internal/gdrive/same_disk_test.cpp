// When a move to the cloud frees nothing: only the simulated cloud, and only
// when its folder shares a device with one of the local folders. /proc
// stands in for a folder on another device.
#include "gdrive/same_disk.h"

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

}  // namespace
}  // namespace halvora::gdrive
