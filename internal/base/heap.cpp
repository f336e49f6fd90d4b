#include "base/heap.h"

#include <malloc.h>

#include "base/sync/sleep.h"

namespace halvora::base {

void SetUpHeap(int n) {
  (void)::mallopt(M_ARENA_MAX, n);
  // Setting either fixes both: glibc stops moving them with what is freed.
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeepTop));
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMapFrom));
}

void TrimFreedMemory() { (void)::malloc_trim(0); }

void TrimFreedMemoryEvery(std::stop_token stop, std::chrono::steady_clock::duration period) {
  while (SleepFor(stop, period)) TrimFreedMemory();
}

}  // namespace halvora::base
