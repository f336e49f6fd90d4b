// The loop that reads the kernel's FUSE requests and runs them, in place of
// libfuse's multi-threaded loop.
//
// libfuse leaves every idle worker blocked in read() on /dev/fuse, and the
// kernel hands a request to the one that has waited longest. A program that
// makes one call at a time (cp -a: five an entry) then wakes, for each call,
// a thread that has slept for several calls, and a core idle for that long
// is slow to wake: on a virtual machine whose idle cores halt, 25-40 µs, as
// against under 3 µs for one that slept under 100 µs.
//
// Here one thread at a time reads. It tries for the next request for a
// moment before it sleeps (base::SpinWait: only while the peer is quick and
// the machine has cores to spare), so a quick caller's next call wakes
// nobody. The reader runs the request it got and stays the reader: most
// requests are answered before the caller's next arrives. One that is about
// to wait (StepAsideFromFuseReading: the server's answer not there within
// the nfs client's own short try, a connection, a pause) first hands the
// reading on, to the thread that went idle last (its core the warmest) or a
// new thread while fewer than the limit exist: requests still run side by
// side, and a slow one (a file fetched from the cloud, a server being waited
// for) never holds up the others or the kernel's interrupts.
//
// The loop ends when the drive is unmounted (the read fails) or the session
// is told to exit (a signal through libfuse's handlers). Signals reach the
// thread that called Run; the worker threads block them.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

namespace halvora::nfsmount {

// Runs se's requests on up to max_threads threads until the session ends.
// Returns 0 when it ended normally (unmounted or told to exit), else -1.
int RunFuseLoop(fuse_session* se, unsigned max_threads);

// To be called by a request about to wait (for the server, a connection, a
// pause): when its thread is still the reader, the reading passes to another
// thread, so the requests behind it and the kernel's interrupts are read
// meanwhile. Anywhere else it does nothing.
void StepAsideFromFuseReading();

}  // namespace halvora::nfsmount
