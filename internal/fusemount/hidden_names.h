// The names the mount program gives a file that is removed or replaced
// while a process still holds it open. NFS v3 has no open state, so the
// mount program keeps such a file alive the way the kernel's own NFS client
// does: it moves the file to a hidden name in the drive's root and removes
// it at the last close. The daemon sees a rename to such a name and, later,
// its removal; the file was the user's to delete under its own name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvora::fusemount {

inline constexpr std::string_view kHiddenPrefix = ".halvora-silly-";

// The hidden name of the file with this server file id.
std::string HiddenName(uint64_t fileid);
bool IsHiddenName(std::string_view name);

}  // namespace halvora::fusemount
