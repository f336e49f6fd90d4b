// ThreadSanitizer build only. std::timed_mutex::try_lock_for waits through
// pthread_mutex_clocklock, which this compiler's ThreadSanitizer does not
// intercept: it never saw such a lock taken, called its unlock an unlock of
// an unlocked mutex, and lost the ordering the lock gives. Defining the call
// here, over pthread_mutex_timedlock (intercepted), lets it see the lock.
// Other builds compile nothing from this file.
#if defined(__SANITIZE_THREAD__)

#include <pthread.h>
#include <time.h>

namespace {

constexpr long kNanos = 1000000000L;

// The realtime instant as far ahead of now as `when` is on `clock`.
timespec OnRealtime(clockid_t clock, const timespec& when) {
  if (clock == CLOCK_REALTIME) return when;
  timespec now_clock{};
  timespec now_real{};
  clock_gettime(clock, &now_clock);
  clock_gettime(CLOCK_REALTIME, &now_real);
  long long ahead = (static_cast<long long>(when.tv_sec) - now_clock.tv_sec) * kNanos +
                    (when.tv_nsec - now_clock.tv_nsec);
  if (ahead < 0) ahead = 0;
  long long at = static_cast<long long>(now_real.tv_sec) * kNanos + now_real.tv_nsec + ahead;
  return timespec{static_cast<time_t>(at / kNanos), static_cast<long>(at % kNanos)};
}

}  // namespace

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* abstime) {
  const timespec at = OnRealtime(clock, *abstime);
  return pthread_mutex_timedlock(mutex, &at);
}

#endif
