// The app cleaner's record in the server: one scan task at a time, one
// busy removal at a time, and the last scan. The scan is shared
// copy-on-write: a snapshot being written out keeps the result it took
// under the lock, and a removal that prunes the scan publishes a new one
// rather than editing the one a reader may hold.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "appclean/records.h"

namespace halvora::server {

struct appState {
  std::mutex mu;
  bool scanning = false;
  std::shared_ptr<const appclean::Result> result;
  std::string scanErr;
  bool busy = false;
};

}  // namespace halvora::server
