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

// Why a file was hidden, told to the daemon by the hidden name itself (the
// rename that hides is all it sees): a file the user removed is deleted,
// whatever takes its name before the last close; one that another file was
// renamed over was overwritten, as an editor saving does.
enum class HiddenFor { kReplaced, kRemoved };

// The hidden name of the file with this server file id. The kReplaced form
// is the one mount programs gave every hidden file before the two were
// told apart.
std::string HiddenName(uint64_t fileid, HiddenFor why = HiddenFor::kReplaced);
// Whether a name lies in the space the mount program keeps for itself; no
// one else may make such a name on the drive.
bool IsHiddenName(std::string_view name);
// Whether a name is one the mount program gives the file with this id, for
// either reason. A name of the hidden space that is not made that way is
// someone else's (made before the space was kept), never the mount
// program's.
bool IsHiddenNameOf(std::string_view name, uint64_t fileid);
// Whether a hidden name is one given for a removal.
bool IsHiddenForRemoval(std::string_view name);

}  // namespace halvora::fusemount
