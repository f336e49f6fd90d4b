// Which mount a mount program may take away on its way out: only its own,
// and only while nothing covers it.
#include <gtest/gtest.h>

#include "own_mount.h"

namespace halvora::nfsmount {
namespace {

macos::MountEntry At(unsigned id, unsigned parent, const char* point, dev_t device = 7) {
  macos::MountEntry e;
  e.id = id;
  e.parent = parent;
  e.mount_point = point;
  e.fs_type = "fuse.halvora";
  e.device = device;
  return e;
}

TEST(OwnMountTest, PlanFollowsTheMountIdNotThePath) {
  struct Case {
    const char* name;
    std::vector<macos::MountEntry> table;
    bool connected;
    DetachPlan want;
  };
  const std::vector<Case> cases = {
      {"ours, on top", {At(1, 0, "/"), At(40, 1, "/m")}, true, DetachPlan::kDetach},
      {"ours gone, another drive now at the same path", {At(1, 0, "/"), At(41, 1, "/m")}, true, DetachPlan::kGone},
      {"another drive mounted over ours", {At(1, 0, "/"), At(40, 1, "/m"), At(41, 40, "/m")}, true,
       DetachPlan::kCovered},
      {"table without us", {At(1, 0, "/")}, true, DetachPlan::kGone},
      // Our connection was cut, and a new drive was handed our mount id
      // and device number: it must stay.
      {"our numbers handed to a new drive", {At(1, 0, "/"), At(40, 1, "/m")}, false, DetachPlan::kGone},
      {"our mount id on another device", {At(1, 0, "/"), At(40, 1, "/m", 9)}, true, DetachPlan::kGone},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanDetach(c.table, 40, 7, c.connected), c.want) << c.name;
}

}  // namespace
}  // namespace halvora::nfsmount
