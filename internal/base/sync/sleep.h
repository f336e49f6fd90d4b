// A pause that a stop request ends at once, for background loops that wait
// between rounds and must not hold up shutdown for a whole period.
#pragma once

#include <chrono>
#include <stop_token>

namespace halvora::base {

// Waits d, or until stop is requested; true when the whole time passed.
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d);

}  // namespace halvora::base
