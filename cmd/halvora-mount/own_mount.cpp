// Finding and detaching the mount this program made (see own_mount.h).
#include "own_mount.h"

#include <sys/mount.h>

#include <chrono>

#include "base/log.h"
#include "cmdrun/runner.h"

namespace halvora::nfsmount {

DetachPlan PlanDetach(const std::vector<macos::MountEntry>& table, unsigned id) {
  bool present = false;
  for (const auto& e : table) {
    if (e.id == id) present = true;
    if (e.parent == id && e.id != id) return DetachPlan::kCovered;
  }
  return present ? DetachPlan::kDetach : DetachPlan::kGone;
}

bool OwnMount::Record(const std::string& tablePath) {
  auto table = macos::ReadMountTable();
  if (!table) return false;
  // Later entries at one place sit on top of earlier ones.
  for (const auto& e : *table) {
    if (e.mount_point == tablePath) id_ = e.id;
  }
  path_ = tablePath;
  return id_ != 0;
}

void OwnMount::Detach() const {
  if (id_ == 0) return;
  auto table = macos::ReadMountTable();
  if (!table) return;
  switch (PlanDetach(*table, id_)) {
    case DetachPlan::kGone:
      return;
    case DetachPlan::kCovered:
      base::Logf("halvora-mount: another mount covers ours at %s; leaving both in place", path_.c_str());
      return;
    case DetachPlan::kDetach:
      break;
  }
  // The check and the call are not one step, but nothing of ours mounts at
  // this path in between, and the daemon's mount manager ends a left-over
  // mount program before it mounts anew.
  if (::umount2(path_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return;
  cmdrun::Command cmd;
  cmd.argv = {cmdrun::ToolPath("fusermount3"), "-u", "-z", path_};
  cmd.timeout = std::chrono::seconds(10);
  auto out = cmdrun::SystemRunner().Run(cmd);
  if (!out || !out->ok()) base::Logf("halvora-mount: could not detach %s", path_.c_str());
}

}  // namespace halvora::nfsmount
