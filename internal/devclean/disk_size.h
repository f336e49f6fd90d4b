// The size measure of the disk tools: space an entry really takes on disk
// (allocated blocks), which is what a cleanup gives back, rather than its
// length, which overstates sparse files and understates small ones.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/context.h"

namespace halvora::devclean {

// Allocated bytes of one directory entry from its lstat record.
inline int64_t diskBytes(const struct stat& st) { return static_cast<int64_t>(st.st_blocks) * 512; }

// Allocated bytes of a tree, every entry counted (folders' own blocks, links
// as themselves, a file with several hard links in the tree once), never
// following a link.
// Unreadable parts count nothing; a cancelled context ends the walk and the
// total gathered so far is returned. With oneFileSystem, mounts below root
// count nothing, so a size matches what a removal of root could free.
int64_t DirSize(const base::Context& ctx, const std::string& root, bool oneFileSystem = false);
// The same for the folder name in the open folder dirFd (reported as path),
// for a walk that found it deeper than a path can reach.
int64_t DirSizeAt(const base::Context& ctx, int dirFd, const std::string& name, const std::string& path,
                  bool oneFileSystem = false);

}  // namespace halvora::devclean
