// Lengths of time the tests move their clocks by, in seconds.
#pragma once

#include <cstdint>

namespace halvora::server::testing {

inline constexpr int64_t kHour = 3600;
inline constexpr int64_t kDay = 24 * kHour;

}  // namespace halvora::server::testing
