// How the daemon's heap gives memory back. glibc gives each thread that
// allocates under contention an arena of its own (up to eight per core), and
// memory freed in those arenas is kept for reuse, not returned: a daemon
// with a few dozen threads that was busy once (thousands of files made and
// removed, a large folder listed) stays several times its idle size for the
// rest of its life. Fewer arenas, and a trim now and then, return it.
//
// Not too few: threads share an arena's lock, and with two the NFS serving
// thread and the upload pass shared one and slept on it about once a file
// made. Eight cost a few megabytes more after a day's churn, since the trim
// returns what each keeps.
//
// The trim is the only road back. Left to itself, glibc also gives back the
// top of an arena on a free once it exceeds 128 KiB; SQLite frees about that
// much after every insert (its statement journal), so each new file cost a
// madvise and a TLB shoot-down on every core, then page faults to take the
// memory again.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>

namespace halvora::base {

// Arenas for the whole process; before the first thread starts.
inline constexpr int kHeapArenas = 8;
inline constexpr std::chrono::seconds kHeapTrimPeriod{30};
// Free memory an arena keeps at its top between trims.
inline constexpr size_t kHeapKeepTop = size_t{64} << 20;
// Blocks from this size up are mapped on their own and unmapped when freed:
// a megabyte READ or WRITE buffer stays below it.
inline constexpr size_t kHeapMapFrom = size_t{4} << 20;

// Caps the allocator's arenas at n and leaves giving memory back to
// TrimFreedMemory; before the first thread starts.
void SetUpHeap(int n = kHeapArenas);

// Returns the free pages of every arena to the system.
void TrimFreedMemory();

// Trims every period until stop; for a thread of its own.
void TrimFreedMemoryEvery(std::stop_token stop, std::chrono::steady_clock::duration period = kHeapTrimPeriod);

}  // namespace halvora::base
