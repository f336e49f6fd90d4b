// Sizes the way the tools report them: only regular files count, so a
// folder's own blocks and a link's few bytes do not make an empty cache
// look worth cleaning.
#include <sys/stat.h>

#include "devclean/disk_size.h"
#include "devtools/shared.h"
#include "walk/walk.h"

namespace halvora::devtools {

int64_t dirSize(const base::Context& ctx, const std::string& root) {
  int64_t total = 0;
  walk::Options o;
  o.ctx = ctx;
  walk::Walk(root, o, [&](const walk::Entry& e) {
    if (ctx.Done()) return walk::Action::kStop;
    if (e.stat_err == 0 && S_ISREG(e.st.st_mode)) total += devclean::diskBytes(e.st);
    return walk::Action::kContinue;
  });
  return total;
}

}  // namespace halvora::devtools
