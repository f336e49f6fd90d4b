// The cache folder holds the sign-in tokens and every file's bytes, and the
// daemon writes into it all the time: no one but its user may be able to
// swap it, or any folder above it, for something else. Checked once at
// start, the way ssh checks a user's files before trusting them.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace halvora::cmd {

// Makes the cache folder where it is missing (0700, missing parents too)
// and checks that it and each folder above it, up to and including the
// home when the cache lies inside the home, else up to /, is a real folder
// (not a link), belongs to euid or root (the cache folder itself to euid),
// and can be written by no one else; a folder of root's with the sticky
// bit (/tmp) may stand above it. The error names the path and the fix.
// The error's code when the folder is refused rather than not made.
inline constexpr const char* kUnsafeCacheFolder = "unsafe cache folder";
base::Status PrepareCacheFolder(const std::string& cache, const std::string& home, uid_t euid);

}  // namespace halvora::cmd
