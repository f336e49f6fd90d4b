// What a removal gives back to the disk. A file's blocks come back only
// when its last name goes, and a file some program holds open keeps its
// blocks until that program closes it; a count that ignores either promises
// space the disk never gets (a hard link kept in Documents, a log a daemon
// still writes). Scans size what they offer by the same rule, so the figure
// shown before a clean is the figure the clean reports.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/context.h"

namespace halvora::devclean {

// A file by device and inode, as st_dev and st_ino give it.
using FileID = std::pair<uint64_t, uint64_t>;
using FileIDs = std::set<FileID>;

inline FileID IDOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// What a removal released: freed came back now; pending comes back when the
// programs holding those files open close them.
struct Released {
  int64_t freed = 0;
  int64_t pending = 0;

  Released& operator+=(const Released& o) {
    freed += o.freed;
    pending += o.pending;
    return *this;
  }
};

// The bytes removing a set of names would free, fed one lstat record per
// name. A folder, a link or a file of one name counts its blocks; a file of
// several names counts once, and only when every one of its names was fed.
class FreedCount {
 public:
  void Add(const struct stat& st);
  int64_t Bytes() const { return single_ + whole_; }

 private:
  struct Names {
    uint64_t nlink = 0;
    uint64_t seen = 0;
    int64_t bytes = 0;
  };
  int64_t single_ = 0;
  int64_t whole_ = 0;  // files of several names, all of them seen
  std::map<FileID, Names> multi_;
};

// What removing this one entry alone would free.
int64_t FreeableBytes(const struct stat& st);

// What removing the tree at root would free: FreedCount over every entry,
// links never followed. With oneFileSystem, mounts below root count nothing.
int64_t FreeableSize(const base::Context& ctx, const std::string& root, bool oneFileSystem = false);
// The same for the folder name in the open folder dirFd (reported as path).
int64_t FreeableSizeAt(const base::Context& ctx, int dirFd, const std::string& name, const std::string& path,
                       bool oneFileSystem = false);

// "1.0 MB freed", and "; 4.0 MB more when the programs using it close" when
// something is pending.
std::string ReleasedText(const Released& r);

}  // namespace halvora::devclean
