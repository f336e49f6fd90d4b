#include "base/sync/spin_wait.h"

#include <sched.h>

namespace halvora::base {

bool SpinWait::Worthwhile() {
  // Counted once: the process's cores do not change under it in practice,
  // and a wrong answer costs only speed.
  static const bool worthwhile = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
    return CPU_COUNT(&set) >= 4;
  }();
  return worthwhile;
}

}  // namespace halvora::base
