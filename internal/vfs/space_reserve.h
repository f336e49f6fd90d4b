// A little room kept aside on the cache's volume for the removals of a full
// disk. Removing a file from the drive writes to the store (its Recently
// Deleted entry, the node's row going), and on a volume with no byte left
// those writes fail, so the user could not delete the very files that would
// make room. The reserve is a file of its own in the cache folder, given up
// when a removal finds the volume all but full and made again once there is
// room to spare.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace halvora::vfs {

class SpaceReserve {
 public:
  static constexpr int64_t kSize = 1 << 20;
  // Given up below this much free space; made again above kRestoreAbove.
  static constexpr int64_t kReleaseBelow = 1 << 20;
  static constexpr int64_t kRestoreAbove = 8 << 20;

  // The reserve of a cache folder ("" gives one that does nothing); made
  // at once when there is room. One per folder for the whole process.
  static SpaceReserve& For(const std::string& cacheDir);

  // Before a removal: the room back when the volume is all but full.
  void ReleaseIfShort();
  // After one: the room aside again when there is plenty.
  void RestoreIfRoomy();

 private:
  explicit SpaceReserve(std::string cacheDir);
  int64_t FreeBytes() const;
  void MakeLocked();

  const std::string dir_;
  const std::string path_;
  std::mutex mu_;
};

}  // namespace halvora::vfs
