// Which mount a mount program may take away on its way out: only its own,
// and only while nothing covers it.
#include <gtest/gtest.h>

#include "own_mount.h"

namespace halvora::nfsmount {
namespace {

macos::MountEntry At(unsigned id, unsigned parent, const char* point) {
  macos::MountEntry e;
  e.id = id;
  e.parent = parent;
  e.mount_point = point;
  e.fs_type = "fuse.halvora";
  return e;
}

TEST(OwnMountTest, PlanFollowsTheMountIdNotThePath) {
  struct Case {
    const char* name;
    std::vector<macos::MountEntry> table;
    DetachPlan want;
  };
  const std::vector<Case> cases = {
      {"ours, on top", {At(1, 0, "/"), At(40, 1, "/m")}, DetachPlan::kDetach},
      {"ours gone, another drive now at the same path", {At(1, 0, "/"), At(41, 1, "/m")}, DetachPlan::kGone},
      {"another drive mounted over ours", {At(1, 0, "/"), At(40, 1, "/m"), At(41, 40, "/m")},
       DetachPlan::kCovered},
      {"table without us", {At(1, 0, "/")}, DetachPlan::kGone},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanDetach(c.table, 40), c.want) << c.name;
}

}  // namespace
}  // namespace halvora::nfsmount
