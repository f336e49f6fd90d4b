/*
 * Raises the process's open-descriptor soft limit to its hard limit and remembers, once, the soft
 * limit it had before; the other two calls only read.
 */
#include "base/descriptor_limit.h"

#include <sys/resource.h>

#include <atomic>
#include <limits>

namespace halvora::base {
namespace {

std::atomic<uint64_t> g_starting{0};

uint64_t AsCount(rlim_t v) { return v == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : v; }

}  // namespace

uint64_t RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur == r.rlim_max) return AsCount(r.rlim_cur);
  rlim_t before = r.rlim_cur;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return AsCount(before);
  uint64_t expected = 0;
  // Only the first raise that changes the limit records the earlier value. When the soft limit
  // already equals the hard one, nothing is recorded.
  g_starting.compare_exchange_strong(expected, AsCount(before));
  return AsCount(r.rlim_cur);
}

uint64_t StartingDescriptorLimit() { return g_starting.load(); }

uint64_t DescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  return AsCount(r.rlim_cur);
}

}  // namespace halvora::base
