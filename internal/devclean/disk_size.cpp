// Tree sizes for scans and plans. This walk is read-only, so unlike a
// removal it follows the tree onto other mounted file systems, as du does,
// unless the caller is sizing what a removal would free.
#include "devclean/disk_size.h"

#include "walk/walk.h"

namespace halvora::devclean {

int64_t DirSize(const base::Context& ctx, const std::string& root, bool oneFileSystem) {
  int64_t total = 0;
  walk::Options o;
  o.ctx = ctx;
  o.one_file_system = oneFileSystem;
  walk::Walk(root, o, [&](const walk::Entry& e) {
    if (e.ok()) total += diskBytes(e.st);
    return walk::Action::kContinue;
  });
  return total;
}

}  // namespace halvora::devclean
