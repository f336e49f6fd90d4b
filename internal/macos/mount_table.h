// The system's table of mounted file systems, as the mount manager needs it
// to confirm that the drive is mounted and by whom.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvora::macos {

struct MountEntry {
  std::string source;       // what is mounted ("/dev/vda", "halvora", "proc")
  std::string mount_point;  // where, as an absolute path
  std::string fs_type;      // "ext4", "fuse.halvora", ...
  dev_t device = 0;         // equals st_dev of the files on it
  // The mount's id and its parent's: unlike the mount point, they tell a
  // mount from another one later put at the same place.
  unsigned id = 0;
  unsigned parent = 0;

  bool operator==(const MountEntry&) const = default;
};

// Parses the text of /proc/<pid>/mountinfo; lines that do not have its shape
// are skipped. Later entries may hide earlier ones at the same mount point.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// This process's mount table.
base::Result<std::vector<MountEntry>> ReadMountTable();
// The table in a file of mountinfo's shape (tests hand in their own).
base::Result<std::vector<MountEntry>> ReadMountTable(const std::string& table);

}  // namespace halvora::macos
