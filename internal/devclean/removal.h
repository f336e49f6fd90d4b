// Permanent removal for every cleaner of the disk tools (nothing goes to the
// Trash). A symbolic link is removed as itself, its target untouched; a
// folder the owner cannot read, write or enter is opened up first so its
// contents go too; a mount found below the removed path, the unified drive
// included, is left alone and named in the error.
#pragma once

#include <string>

#include "base/error.h"
#include "devclean/progress.h"

namespace halvora::devclean {

// The error code of a removal that stopped at another mounted file system.
inline const base::Error ErrOtherFileSystem = base::Error::Sentinel(
    "devclean.other_file_system", "another file system is mounted inside", base::ErrorKind::kNotEmpty);

// Removes path, crediting each unlinked file's allocated bytes to j as it
// goes so the dashboard's bar moves while a large folder is deleted. A path
// that does not exist is a success. Entries that fail are passed over and the
// first failure (one naming a skipped mount before any other) is returned
// once the rest is gone; bytes already credited stay credited. With the null
// job this is Remove.
base::Status RemoveTracked(const std::string& path, const Job& j);

// RemoveTracked without progress.
base::Status Remove(const std::string& path);

}  // namespace halvora::devclean
