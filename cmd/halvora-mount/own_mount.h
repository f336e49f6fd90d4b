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

enum class DetachPlan {
  kGone,     // our mount is no longer in the table: nothing to do
  kCovered,  // something is mounted over ours: leave both alone
  kDetach,   // ours is the topmost at its place: take it away
};

// What to do about mount id in table.
DetachPlan PlanDetach(const std::vector<macos::MountEntry>& table, unsigned id);

class OwnMount {
 public:
  // Remembers the topmost mount at tablePath (the mount table's spelling)
  // as ours; called right after mounting. False when none is there.
  bool Record(const std::string& tablePath);
  unsigned id() const { return id_; }
  const std::string& path() const { return path_; }

  // Takes our mount away lazily (processes inside it do not block it) when
  // it is still in the table and nothing covers it; any other mount is left
  // alone. A mount program that never recorded a mount detaches nothing.
  void Detach() const;

 private:
  std::string path_;
  unsigned id_ = 0;
};

}  // namespace halvora::nfsmount
