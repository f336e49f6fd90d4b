// The few futex calls the idle-priority keepers need to park and wake one
// thread on a word, and the pause inside a spin.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace halvora::base {

// Sleeps while *word is value, at most timeout_ns (negative: no limit).
// Returns early on a wake, a signal, or a word already changed.
inline void FutexWait(std::atomic<uint32_t>* word, uint32_t value, int64_t timeout_ns = -1) {
  timespec ts{};
  timespec* t = nullptr;
  if (timeout_ns >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    t = &ts;
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, t, nullptr, 0);
}

// Wakes one thread sleeping on word.
inline void FutexWake(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Eases a spin's hold on its core (and on a sibling hyper-thread).
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace halvora::base
