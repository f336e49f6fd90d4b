#include "base/sync/sleep.h"

#include <condition_variable>
#include <mutex>

namespace halvora::base {

bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing ever notifies cv: only the stop request or the time ends the wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace halvora::base
