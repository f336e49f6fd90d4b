// Tree sizes for scans and plans. This walk is read-only, so unlike a
// removal it follows the tree onto other mounted file systems, as du does,
// unless the caller is sizing what a removal would free.
#include "devclean/disk_size.h"

#include <fcntl.h>

#include <set>
#include <utility>

#include "walk/walk.h"

namespace halvora::devclean {

int64_t DirSize(const base::Context& ctx, const std::string& root, bool oneFileSystem) {
  return DirSizeAt(ctx, AT_FDCWD, root, root, oneFileSystem);
}

int64_t DirSizeAt(const base::Context& ctx, int dirFd, const std::string& name, const std::string& path,
                  bool oneFileSystem) {
  int64_t total = 0;
  walk::Options o;
  o.ctx = ctx;
  o.one_file_system = oneFileSystem;
  // A file with several names in the tree takes its space once, as du and
  // the Space Map count it: removing the tree gives back no more than that.
  std::set<std::pair<dev_t, ino_t>> linked;
  walk::WalkAt(dirFd, name, path, o, [&](const walk::Entry& e) {
    if (!e.ok()) return walk::Action::kContinue;
    if (!e.IsDir() && e.st.st_nlink > 1 && !linked.emplace(e.st.st_dev, e.st.st_ino).second) {
      return walk::Action::kContinue;
    }
    total += diskBytes(e.st);
    return walk::Action::kContinue;
  });
  return total;
}

}  // namespace halvora::devclean
