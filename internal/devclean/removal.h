// Permanent removal for every cleaner of the disk tools (nothing goes to the
// Trash). A symbolic link is removed as itself, its target untouched; a
// folder the owner cannot read, write or enter is opened up first so its
// contents go too; a mount found below the removed path, the unified drive
// included, is left alone and named in the error.
//
// A path in the home folder is reached from the home one folder at a time,
// never through a link and never onto another mount, and everything is
// removed through the descriptors so reached: a folder on the way swapped
// for a link since the scan (~/Projects/app made a link to another tree)
// removes nothing and answers ErrSkipped. Elsewhere (the machine's own
// places, which only an administrator can change) the walk starts at the
// path's parent.
#pragma once

#include <string>

#include "base/error.h"
#include "devclean/freed.h"
#include "devclean/progress.h"

namespace halvora::devclean {

// The error code of a removal that stopped at another mounted file system.
inline const base::Error ErrOtherFileSystem = base::Error::Sentinel(
    "devclean.other_file_system", "another file system is mounted inside", base::ErrorKind::kNotEmpty);

// The error code of a removal that found a link, a file or another mount
// where a folder on the way to its item belongs: nothing was removed.
inline const base::Error ErrSkipped = base::Error::Sentinel(
    "devclean.skipped", "skipped: a folder on its way is now a link or another file system",
    base::ErrorKind::kPermission);

// The folder that holds path, open, reached the way a removal reaches it:
// from the home for a path in it, else from "/" (walk::OpenTrusted). The
// descriptor is the caller's to close. A folder on the way that is gone is
// kNotFound; one that is a link, a file or another mount, or outside the
// home one that another user could change, is ErrSkipped.
base::Result<int> OpenParent(const std::string& path);

// The same for any folder and anchor: folder, when it is anchor or lies in
// it, is reached from anchor with no link, ".." or mount on the way; any
// other folder through walk::OpenTrusted. With make set, the missing folders
// below anchor are made (0755, the anchor owner's when this process is
// root) the same way. what heads the errors ("remove /a/b").
base::Result<int> OpenFolderBeneath(const std::string& anchor, const std::string& folder, bool make,
                                    const std::string& what);

// Removes path, crediting each unlinked file's allocated bytes to j as it
// goes so the dashboard's bar moves while a large folder is deleted. A path
// that does not exist is a success. Entries that fail are passed over and the
// first failure (one naming a skipped mount before any other) is returned
// once the rest is gone; bytes already credited stay credited. With the null
// job this is Remove.
base::Status RemoveTracked(const std::string& path, const Job& j);

// RemoveTracked that also tells what the disk got back: a file counts when
// its last name goes (a folder when it goes), to got->pending instead of
// got->freed when held (the files programs hold open) names it. got gathers
// what went before a failure too.
base::Status RemoveTracked(const std::string& path, const Job& j, Released* got, const FileIDs* held = nullptr);

// RemoveTracked without progress.
base::Status Remove(const std::string& path);

}  // namespace halvora::devclean
