// Finding and detaching the mount this program made (see own_mount.h).
#include "own_mount.h"

#include <poll.h>
#include <sys/mount.h>

#include <chrono>

#include "base/log.h"
#include "cmdrun/runner.h"

namespace halvora::nfsmount {

DetachPlan PlanDetach(const std::vector<macos::MountEntry>& table, unsigned id, dev_t device, bool connected) {
  // A connection that is down means the kernel has let go of our mount
  // already: whatever now carries its numbers is someone else's.
  if (!connected) return DetachPlan::kGone;
  bool present = false;
  for (const auto& e : table) {
    if (e.id == id && e.device == device) present = true;
    if (e.parent == id && e.id != id) return DetachPlan::kCovered;
  }
  return present ? DetachPlan::kDetach : DetachPlan::kGone;
}

bool OwnMount::Record(const std::string& tablePath, int fuseFd) {
  auto table = macos::ReadMountTable();
  if (!table) return false;
  // Later entries at one place sit on top of earlier ones.
  for (const auto& e : *table) {
    if (e.mount_point == tablePath) {
      id_ = e.id;
      device_ = e.device;
    }
  }
  path_ = tablePath;
  fuseFd_ = fuseFd;
  return id_ != 0;
}

void OwnMount::Detach() const {
  if (id_ == 0 || fuseFd_ < 0) return;
  // The kernel flags the device with POLLERR once the connection is cut
  // (unmounted, or aborted by a forced unmount).
  pollfd p{fuseFd_, 0, 0};
  const bool connected = ::poll(&p, 1, 0) == 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  auto table = macos::ReadMountTable();
  if (!table) return;
  switch (PlanDetach(*table, id_, device_, connected)) {
    case DetachPlan::kGone:
      return;
    case DetachPlan::kCovered:
      base::Logf("halvora-mount: another mount covers ours at %s; leaving both in place", path_.c_str());
      return;
    case DetachPlan::kDetach:
      break;
  }
  // The check and the call are not one step; a drive mounted over ours in
  // between would be taken down with it. The daemon's mount manager makes
  // that unlikely: it ends a left-over mount program (and cuts its
  // connection) before it mounts anew.
  if (::umount2(path_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return;
  cmdrun::Command cmd;
  cmd.argv = {cmdrun::ToolPath("fusermount3"), "-u", "-z", path_};
  cmd.timeout = std::chrono::seconds(10);
  auto out = cmdrun::SystemRunner().Run(cmd);
  if (!out || !out->ok()) base::Logf("halvora-mount: could not detach %s", path_.c_str());
}

}  // namespace halvora::nfsmount
