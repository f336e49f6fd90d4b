// How the daemon's heap gives memory back. glibc gives each thread that
// allocates under contention an arena of its own (up to eight per core), and
// memory freed in those arenas is kept for reuse, not returned: a daemon
// with a few dozen threads that was busy once (thousands of files made and
// removed, a large folder listed) stays several times its idle size for the
// rest of its life. Few arenas, and a trim now and then, return it.
#pragma once

#include <chrono>
#include <stop_token>

namespace halvora::base {

// Arenas for the whole process; before the first thread starts.
inline constexpr int kHeapArenas = 2;
inline constexpr std::chrono::seconds kHeapTrimPeriod{30};

// Caps the allocator's arenas at n.
void LimitHeapArenas(int n = kHeapArenas);

// Returns the free pages of every arena to the system.
void TrimFreedMemory();

// Trims every period until stop; for a thread of its own.
void TrimFreedMemoryEvery(std::stop_token stop, std::chrono::steady_clock::duration period = kHeapTrimPeriod);

}  // namespace halvora::base
