#include "base/heap.h"

#include <malloc.h>

#include "base/sync/sleep.h"

namespace halvora::base {

void LimitHeapArenas(int n) { (void)::mallopt(M_ARENA_MAX, n); }

void TrimFreedMemory() { (void)::malloc_trim(0); }

void TrimFreedMemoryEvery(std::stop_token stop, std::chrono::steady_clock::duration period) {
  while (SleepFor(stop, period)) TrimFreedMemory();
}

}  // namespace halvora::base
