// Small file helpers shared by every package that keeps state on disk.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace halvora::base {

// Writes data to path through a temporary file in the same folder and a
// rename, so readers see the old or the new content, never a mix. The file
// gets the given permission bits (not widened by the umask's absence).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

Result<std::string> ReadFile(const std::string& path);

// mkdir -p with the given mode for folders it creates.
Status MakeDirs(const std::string& path, mode_t mode);

// The user's home folder from $HOME or the password database; empty when unknown.
std::string HomeDir();

// The names in a folder, byte-wise sorted, without "." and ".."; none when it
// cannot be read.
std::vector<std::string> DirNames(const std::string& dir);

// A path joined and lexically cleaned like Go's filepath.Join.
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view p);

// path cleaned, with symbolic links resolved in every existing folder above
// its last component. The last component is never looked at, so a hung
// mount point cannot hang the caller.
std::string ResolveParents(std::string_view path);
// Whether one of the two paths is the other or lies inside it, compared as
// given (callers resolve links first).
bool PathsNest(std::string_view a, std::string_view b);

// Lets the reads made through fd (a file's bytes, a folder's names) leave
// its access time as it was, by setting O_NOATIME on it where the kernel
// allows (the caller's own file, or CAP_FOWNER); elsewhere fd reads as
// before. A scan only looks, and an old file it looked at must not seem
// just used to the user's file manager or anything that keeps files by
// access time. Call it before the first read; opening touches nothing.
void KeepAccessTime(int fd);

// A unique empty folder under $TMPDIR (tests, scratch work).
Result<std::string> MakeTempDir(std::string_view prefix);
// rm -rf that never follows symbolic links; missing is success.
Status RemoveAll(const std::string& path);

}  // namespace halvora::base
