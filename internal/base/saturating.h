// Unit conversions that stop at the ends of the 64-bit range instead of
// wrapping. Settings come from users and saved files: a "stale after" of
// 2^63-1 days must mean "never", not a negative age that matches every file.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace halvora::base {

constexpr int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

constexpr int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

constexpr int64_t DaysToSeconds(int64_t days) { return SaturatingMul(days, 86400); }

// A count of minutes (or seconds) as a duration that sleeps and timers can
// add to "now" without overflowing: capped at about a century.
inline constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

constexpr std::chrono::milliseconds MinutesToWait(int64_t minutes) {
  constexpr int64_t maxMinutes = kLongestWait.count() / 60000;
  if (minutes >= maxMinutes) return kLongestWait;
  if (minutes <= 0) return std::chrono::milliseconds(0);
  return std::chrono::minutes(minutes);
}

constexpr std::chrono::milliseconds SecondsToWait(int64_t seconds) {
  constexpr int64_t maxSeconds = kLongestWait.count() / 1000;
  if (seconds >= maxSeconds) return kLongestWait;
  if (seconds <= 0) return std::chrono::milliseconds(0);
  return std::chrono::seconds(seconds);
}

}  // namespace halvora::base
