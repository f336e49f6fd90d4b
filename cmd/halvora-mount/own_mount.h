// The one mount this program made, known by its mount id rather than its
// path: once the daemon behind it is gone, another daemon may mount its
// drive at the same path, and a mount program taking "the mount at the
// path" away on its way out would take the new drive down and let the
// user's programs write into the bare folder beneath.
#pragma once

#include <string>
#include <vector>

#include "macos/mount_table.h"

namespace halvora::nfsmount {

// Mount ids and device numbers are both handed out again once freed, so a
// new drive mounted at the same place can carry the very numbers ours had.
// Ours is only ever detached while our own FUSE connection is still up:
// then the mount that carries its id and device can be nobody else's.
enum class DetachPlan {
  kGone,     // our mount is no longer in the table: nothing to do
  kCovered,  // something is mounted over ours: leave both alone
  kDetach,   // ours is the topmost at its place: take it away
};

// What to do about our mount (id, device) in table, given whether our FUSE
// connection is still up.
DetachPlan PlanDetach(const std::vector<macos::MountEntry>& table, unsigned id, dev_t device, bool connected);

class OwnMount {
 public:
  // Remembers the topmost mount at tablePath (the mount table's spelling)
  // as ours, served through fuseFd (/dev/fuse, which must stay open until
  // Detach); called right after mounting. False when none is there.
  bool Record(const std::string& tablePath, int fuseFd);
  unsigned id() const { return id_; }
  const std::string& path() const { return path_; }

  // Takes our mount away lazily (processes inside it do not block it) when
  // it is still in the table and nothing covers it; any other mount is left
  // alone. A mount program that never recorded a mount detaches nothing.
  void Detach() const;

 private:
  std::string path_;
  unsigned id_ = 0;
  dev_t device_ = 0;
  int fuseFd_ = -1;
};

}  // namespace halvora::nfsmount
