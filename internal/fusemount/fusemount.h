// The mount table and the unmount side of the drive's FUSE mount, for the
// mount manager.
//
// The table is /proc/self/mountinfo. Paths are compared in the form the
// kernel writes them there: symbolic links in the parent folders resolved,
// "." and ".." and trailing slashes gone. The last component itself is never
// looked at, because looking at a mount point whose server hangs would hang
// the caller too.
//
// Unmounting, politely: `fusermount3 -u <path>` (10 s). By force: the
// unmount system call with MNT_FORCE, then, if the mount is still there
// (a process is inside it), with MNT_DETACH so it leaves the table at once
// and goes away when its last user does; without the privilege for the
// system call, `fusermount3 -u -z <path>` does the detaching.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmdrun/runner.h"
#include "macos/mount_table.h"

namespace halvora::fusemount {

// The file system type our mount program gives its mounts, as the table shows it.
inline constexpr std::string_view kFsType = "fuse.halvora";

// The platform layer reads the table; this package only decides what in it
// is ours.
using macos::MountEntry;
using macos::ParseMountInfo;
using macos::ReadMountTable;

// path as the mount table would spell it (see the file comment).
std::string MountTablePath(const std::string& path);

// The mount visible at path (the topmost), if any.
std::optional<MountEntry> FindMount(const std::string& path,
                                    const std::string& table = "/proc/self/mountinfo");
// The same in a table already read.
std::optional<MountEntry> FindMountIn(const std::vector<MountEntry>& table, const std::string& path);
bool IsMounted(const std::string& path, const std::string& table = "/proc/self/mountinfo");
// The mounted-from name at path, or empty.
std::string MountSource(const std::string& path,
                        const std::string& table = "/proc/self/mountinfo");
// Whether the mount is one our mount program made.
bool IsOurs(const MountEntry& e);

// Unmounts path (polite, or by force as above). Succeeds when nothing is
// mounted there afterwards, also when nothing was; otherwise the error says
// what the last step reported.
base::Status Unmount(const std::string& path, bool force, cmdrun::Runner& runner);

// A pattern for `pkill -f` that matches our mount program serving path and
// nothing else (regular-expression characters in the path escaped). The
// path is cleaned, so the mount program must be given the cleaned path too.
std::string MountProcessPattern(const std::string& path);

}  // namespace halvora::fusemount
